// The fleet's pieces that need no server: the bucket's keys and values,
// the reconciliation's records, the mirror that makes duplicated updates
// change nothing, the events' bounded buffer, and the server settings.
#include "bridge/event_relay.hpp"
#include "bridge/fleet_config.hpp"
#include "bridge/fleet_keys.hpp"
#include "bridge/fleet_server.hpp"
#include "bridge/list_mirror.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace fleet;
using ::testing::HasSubstr;

TEST(fleet_keys, key_round_trips_and_one_range_has_one_key) {
  for (shared_entry entry : {shared_entry{.list = 2, .low = 0xc0000200, .high = 0xc00002ff},
                             shared_entry{.list = 0, .low = 0, .high = 0},
                             shared_entry{.list = 4294967295u, .low = 0, .high = 0xffffffff}}) {
    std::string problem;
    std::string key = entry_key(entry);
    EXPECT_EQ(parse_entry_key(key, problem), entry) << key << ": " << problem;
  }
  EXPECT_EQ(entry_key({.list = 2, .low = 0x0a000001, .high = 0x0a000001}), "2.0a000001-0a000001");
}

TEST(fleet_keys, malformed_keys_are_refused_with_a_reason) {
  struct bad {
    const char *key, *says;
  };
  const bad cases[] = {
      {"2", "LIST.LOW-HIGH"},
      {".0a000001-0a000001", "LIST.LOW-HIGH"},
      {"x.0a000001-0a000001", "not a number"},
      {"02.0a000001-0a000001", "not a number"},
      {"4294967296.0a000001-0a000001", "not a number"},
      {"2.0a000001", "eight lowercase hex"},
      {"2.0A000001-0A000001", "eight lowercase hex"},
      {"2.a000001-a000001", "eight lowercase hex"},
      {"2.0a000001-0a0000010", "eight lowercase hex"},
      {"2.0a00000g-0a000001", "eight lowercase hex"},
      {"2.0a000001-0a000001.x", "eight lowercase hex"},
      {"2.0a000002-0a000001", "backwards"},
  };
  for (const bad &c : cases) {
    std::string problem;
    EXPECT_FALSE(parse_entry_key(c.key, problem)) << c.key;
    EXPECT_THAT(problem, HasSubstr(c.says)) << c.key;
  }
}

TEST(fleet_keys, values_and_names) {
  std::string problem;
  EXPECT_TRUE(
      valid_entry_value(entry_value("root@r1", "2026-12-24T00:00:00.000Z", "scan"), problem));
  EXPECT_TRUE(valid_entry_value("{}", problem));
  for (const char *value : {"", "null", "[]", "\"x\"", "{\"by\": 1}", "{\"comment\": null}", "{"})
    EXPECT_FALSE(valid_entry_value(value, problem)) << value;
  EXPECT_TRUE(valid_router_name("edge-1_b"));
  for (const char *name : {"", "a.b", "a b", "a*", "a>"})
    EXPECT_FALSE(valid_router_name(name)) << name;
  EXPECT_FALSE(valid_router_name(std::string(65, 'a')));
  EXPECT_EQ(event_subject("B", 1), "veskorin.events.B.1");
  EXPECT_EQ(events_of("*"), "veskorin.events.*.*");
}

record rec(u32 op, u32 list, u32 low, u32 high) {
  return record{.op = op, .id = list, .low = low, .high = high, .expiry = 0};
}

MATCHER_P(records_are, expected, "") {
  if (arg.size() != expected.size())
    return false;
  for (std::size_t i = 0; i < arg.size(); ++i)
    if (arg[i].op != expected[i].op || arg[i].id != expected[i].id ||
        arg[i].low != expected[i].low || arg[i].high != expected[i].high)
      return false;
  return true;
}

TEST(fleet_reconciliation, deletes_what_the_bucket_lacks_then_adds_what_the_daemon_lacks) {
  list_ranges bucket{{2, {{1, 1}, {5, 9}}}, {3, {{7, 7}}}, {9, {{4, 4}}}};
  list_ranges daemon{{2, {{1, 1}, {5, 8}}}, {3, {}}, {4, {{2, 2}}}};
  std::vector<record> expected{rec(VESKORIN_OP_DEL, 2, 5, 8), rec(VESKORIN_OP_DEL, 4, 2, 2),
                               rec(VESKORIN_OP_ADD, 2, 5, 9), rec(VESKORIN_OP_ADD, 3, 7, 7)};
  // List 9 is not one the daemon holds: nothing is sent for it.
  EXPECT_THAT(reconciliation(bucket, daemon), records_are(expected));
  EXPECT_TRUE(reconciliation(bucket, bucket).empty());
}

TEST(fleet_mirror, duplicated_and_redelivered_updates_send_nothing) {
  list_mirror mirror;
  mirror.reset({{2, {{1, 1}}}});
  shared_entry one{.list = 2, .low = 1, .high = 1}, two{.list = 2, .low = 2, .high = 3};
  struct step {
    shared_entry entry;
    bool present;
    std::optional<u32> op;
  };
  const step steps[] = {
      {one, true, std::nullopt},                              // already held
      {two, true, VESKORIN_OP_ADD},                           // new
      {two, true, std::nullopt},                              // duplicated
      {two, false, VESKORIN_OP_DEL},                          // deleted
      {two, false, std::nullopt},                             // deleted again
      {{.list = 5, .low = 1, .high = 1}, true, std::nullopt}, // a list not held
  };
  for (const step &s : steps) {
    std::optional<record> sent = mirror.update(s.entry, s.present);
    ASSERT_EQ(sent.has_value(), s.op.has_value()) << entry_key(s.entry) << " " << s.present;
    if (sent) {
      EXPECT_EQ(sent->op, *s.op);
    }
  }
  EXPECT_EQ(mirror.lists().at(2), (range_set{{1, 1}}));
}

TEST(fleet_events, the_buffer_keeps_the_newest_and_counts_the_dropped) {
  event_buffer buffer(2);
  record learned = rec(VESKORIN_OP_ADD, 1, 0x7f000001, 0x7f000001);
  EXPECT_FALSE(buffer.push(event_of("B", learned, "t1")));
  EXPECT_FALSE(buffer.push(event_of("B", learned, "t2")));
  EXPECT_TRUE(buffer.push(event_of("B", learned, "t3")));
  ASSERT_EQ(buffer.size(), 2u);
  EXPECT_THAT(buffer.at(0).payload, HasSubstr("\"t2\""));
  EXPECT_EQ(buffer.at(0).subject, "veskorin.events.B.1");
  EXPECT_EQ(buffer.at(0).payload,
            "{\"router\":\"B\",\"time\":\"t2\",\"op\":\"add\",\"list\":1,\"low\":\"127.0.0.1\","
            "\"high\":\"127.0.0.1\",\"expiry\":0}");
}

TEST(fleet_settings, urls_and_sign_in_are_checked) {
  struct c {
    std::vector<std::string> servers;
    const char *says; // "" when sound
  };
  const c cases[] = {
      {{"nats://127.0.0.1:4222"}, ""},
      {{"tls://nats.example.org:4443", "10.0.0.2"}, ""},
      {{"127.0.0.1:4222"}, ""},
      {{}, "no server given"},
      {{"http://127.0.0.1:4222"}, "scheme"},
      {{"nats://127.0.0.1:0"}, "port"},
      {{"nats://127.0.0.1:x"}, "port"},
      {{"nats://:4222"}, "not a server address"},
      {{"nats://u:secret@127.0.0.1:4222"}, "not in the URL"},
  };
  for (const c &each : cases) {
    server_settings settings;
    settings.servers = each.servers;
    std::string problem = check_settings(settings);
    if (*each.says == '\0')
      EXPECT_EQ(problem, "") << ::testing::PrintToString(each.servers);
    else
      EXPECT_THAT(problem, HasSubstr(each.says)) << ::testing::PrintToString(each.servers);
    // A password in a URL is never repeated back.
    EXPECT_THAT(problem, ::testing::Not(HasSubstr("secret")));
  }
  server_settings both;
  both.servers = {"nats://127.0.0.1:4222"};
  both.creds = "a.creds";
  both.user = "u";
  EXPECT_THAT(check_settings(both), HasSubstr("give one"));
  both.creds.clear();
  EXPECT_THAT(check_settings(both), HasSubstr("go together"));
  EXPECT_EQ(split_list(" a, ,b ,"), (std::vector<std::string>{"a", "b"}));
}

TEST(fleet_settings, the_config_file_fills_what_the_command_line_left_empty) {
  std::string file = ::testing::TempDir() + "/fleet-" + std::to_string(::getpid()) + ".conf";
  std::ofstream(file) << "# the fleet\nserver = nats://10.0.0.1:4222,nats://10.0.0.2:4222\n"
                         "user = router\npassword-file = /etc/veskorin/fleet.password\n";
  ::unsetenv(server_environment);
  server_settings settings;
  settings.user = "given";
  EXPECT_EQ(complete_settings(settings, file, true), "");
  EXPECT_EQ(settings.servers,
            (std::vector<std::string>{"nats://10.0.0.1:4222", "nats://10.0.0.2:4222"}));
  EXPECT_EQ(settings.user, "given");
  EXPECT_EQ(settings.password_file, "/etc/veskorin/fleet.password");

  ::setenv(server_environment, "nats://10.0.0.9:4222", 1);
  server_settings from_environment;
  EXPECT_EQ(complete_settings(from_environment, file, true), "");
  EXPECT_EQ(from_environment.servers, (std::vector<std::string>{"nats://10.0.0.9:4222"}));
  ::unsetenv(server_environment);

  std::ofstream(file) << "password = secret\n";
  server_settings refused;
  EXPECT_THAT(complete_settings(refused, file, true), HasSubstr("unknown setting password"));
  std::filesystem::remove(file);
  EXPECT_EQ(complete_settings(refused, file, false), "");
  EXPECT_THAT(complete_settings(refused, file, true), HasSubstr("no such config file"));
}

TEST(fleet_settings, library_texts_lose_the_place_in_its_sources) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Connection Refused (conn.c:2088)", "Connection Refused"},
      {"No Server Available", "No Server Available"},
      {"nats: timeout (js.c:120) (kv.c:77)", "nats: timeout"},
      {"Authorization Violation (conn.c:2088): while connecting",
       "Authorization Violation: while connecting"},
      {"stream (events) (conn.c:1)", "stream (events)"},
      {"(conn.c:1909): Expected 'PONG', got ''", "Expected 'PONG', got ''"},
      {"", ""},
  };
  for (const auto &[text, shown] : cases)
    EXPECT_EQ(without_source_place(text), shown) << text;
}

TEST(fleet_settings, a_failing_retry_gets_lines_at_a_falling_rate) {
  falling_rate lines;
  std::vector<std::pair<int, int>> told; // attempt, attempts since the last line
  for (int attempt = 1; attempt <= 40; ++attempt)
    if (int since = lines.attempt(); since > 0)
      told.emplace_back(lines.attempts(), since);
  EXPECT_EQ(told,
            (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {4, 2}, {8, 4}, {16, 8}, {32, 16}}));
}

} // namespace
