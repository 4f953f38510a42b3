// The status socket, stepped one turn at a time: the answer tells the
// hosted module's own state; what `status --save` prints restores the
// static entries in a fresh daemon; answers are made as the peers read
// them, under a bound in all, and lists that change while an answer goes
// out are still walked whole and in order; a peer that sends no request
// is dropped.
#include "daemon_socket_bed.hpp"

#include "daemon/sockets/status_report.hpp"

#include "frontend/address.hpp"
#include "frontend/runtime_sockets.hpp"

#include "client/daemon_client.hpp"
#include "tools/daemon_commands.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace socket_bed;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

// The daemon's status answer, each line as JSON, asked by the command's
// own client on a thread while the loop turns.
std::vector<json> status_of(bed &b, status_query query = {}) {
  std::vector<json> lines;
  std::string problem;
  b.run_beside([&] {
    bool unreachable = false;
    problem = query_status(
        b.runtime_dir, query, [&lines](const json &line) { lines.push_back(line); }, unreachable);
  });
  EXPECT_EQ(problem, "");
  return lines;
}

json line_of(const std::vector<json> &lines, const std::string &type) {
  for (const json &line : lines)
    if (line["type"] == type)
      return line;
  return json();
}

std::vector<list_snapshot> lists_told(const std::vector<json> &lines) {
  std::vector<list_snapshot> told;
  for (const json &line : lines) {
    if (line["type"] != "list")
      continue;
    list_snapshot list{.id = line["list"], .count = line["count"], .entries = {}};
    for (const json &entry : line["entries"]) {
      entry_snapshot e{.low = parse_address(entry["low"].get<std::string>()),
                       .high = parse_address(entry["high"].get<std::string>()),
                       .dynamic = entry["dynamic"],
                       .ticks_left = std::nullopt};
      if (!entry["ticks_left"].is_null())
        e.ticks_left = entry["ticks_left"].get<std::int64_t>();
      list.entries.push_back(e);
    }
    told.push_back(list);
  }
  return told;
}

// The whole answer to `request` on a connection of the test's own, the
// loop stepped until the daemon ends it, as lines.
std::vector<std::string> raw_answer(bed &b, const std::string &request) {
  client peer(b.path(status_socket_name), SOCK_STREAM);
  EXPECT_TRUE(peer.send(std::string_view(request + "\n")));
  std::string text;
  (void)b.run_until([&] {
    while (std::optional<std::string> bytes = peer.receive())
      text += *bytes;
    return peer.ended();
  });
  std::vector<std::string> lines;
  for (std::size_t at = 0, next = 0; (next = text.find('\n', at)) != std::string::npos;
       at = next + 1)
    lines.push_back(text.substr(at, next - at));
  return lines;
}

TEST(daemon_status_socket_test, status_tells_the_hosted_modules_own_state) {
  bed b(learning_rules);
  std::string lines;
  for (u32 i = 0; i < 1500; ++i)
    lines += fmt::format("add 2 10.50.{}.{}\n", i / 256, i % 256);
  b.start(lines);
  b.queue->post(udp_from(ten(0x300000), 30));
  ASSERT_TRUE(b.run_until([&] { return b.queue_record.verdicts.size() == 1; }));
  b.move_ticks(120); // the notification goes out; the entries age
  b.queue->post(udp_from(ten(0x300100), 2));
  ASSERT_TRUE(b.run_until([&] { return b.queue_record.verdicts.size() == 2; }));
  std::vector<list_snapshot> lists = snapshot_lists();
  std::vector<json> status = status_of(b);
  std::vector<list_snapshot> told = lists_told(status);
  ASSERT_EQ(told.size(), lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(lists[i].id);
    EXPECT_EQ(told[i].id, lists[i].id);
    EXPECT_EQ(told[i].count, lists[i].count);
    ASSERT_EQ(told[i].entries.size(), lists[i].entries.size());
    for (std::size_t e = 0; e < lists[i].entries.size(); ++e) {
      EXPECT_EQ(told[i].entries[e].low, lists[i].entries[e].low);
      EXPECT_EQ(told[i].entries[e].high, lists[i].entries[e].high);
      EXPECT_EQ(told[i].entries[e].dynamic, lists[i].entries[e].dynamic);
      EXPECT_EQ(told[i].entries[e].ticks_left, lists[i].entries[e].ticks_left);
    }
  }
  EXPECT_EQ(line_of(status, "daemon")["tick"], 120);
  EXPECT_EQ(line_of(status, "queue")["packets"], 32);
  EXPECT_EQ(line_of(status, "queue")["accepted"], 32);
  EXPECT_EQ(line_of(status, "rule")["line"], 3);
  EXPECT_EQ(line_of(status, "sockets")["control_requests"], 0);
  // One list alone, and a request the daemon cannot read.
  std::vector<json> one = status_of(b, status_query{.list = 1, .lists = true});
  EXPECT_EQ(lists_told(one).size(), 1u);
  EXPECT_EQ(line_of(one, "list")["entries"].size(), 32u);
  EXPECT_TRUE(lists_told(status_of(b, status_query{.list = std::nullopt, .lists = false})).empty());
  client bad(b.path(status_socket_name), SOCK_STREAM);
  ASSERT_TRUE(bad.send(std::string_view("{\"lists\": 3}\n")));
  std::optional<std::string> answer = reply_to(b, bad);
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer,
              HasSubstr("{\"type\":\"error\",\"message\":\"\\\"lists\\\" takes true or false\"}"));
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_status_socket_test, status_save_restores_every_static_entry_in_a_fresh_daemon) {
  std::ostringstream saved, err;
  std::vector<list_snapshot> before;
  {
    bed b(learning_rules);
    b.start("add 2 10.0.0.0/24\nadd 2 10.0.1.7\nadd 0 192.0.2.0-192.0.2.100\nadd 9 10.9.9.9\n");
    b.queue->post(udp_from(ten(0x400000), 3)); // dynamic entries, not saved
    client peer(b.path(control_socket_name), SOCK_SEQPACKET);
    // A learned entry made static is saved; a range low above high cannot be.
    ASSERT_TRUE(peer.send(control({add(1, ten(0x400001), ten(0x400001)), add(4, ten(9), ten(3))})));
    ASSERT_TRUE(reply_to(b, peer));
    before = snapshot_lists();
    status_options options;
    options.save = true;
    options.runtime_dir = b.runtime_dir;
    int status = -1;
    b.run_beside([&] { status = run_status(options, saved, err); });
    ASSERT_EQ(status, 0) << err.str();
    EXPECT_EQ(b.stop(), "");
  }
  EXPECT_THAT(err.str(), HasSubstr("list 4: the entry 10.0.0.9-10.0.0.3 (low above high)"));
  bed fresh(learning_rules);
  fresh.start(saved.str());
  std::vector<list_snapshot> after = snapshot_lists();
  for (u32 id : {0u, 1u, 2u, 9u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ranges_of(after, id), ranges_of(before, id, true));
    EXPECT_FALSE(ranges_of(after, id).empty());
  }
  EXPECT_EQ(fresh.stop(), "");
}

// The fault: 300 requests never read each held a copy of every list, and
// the daemon grew from 20 MB to 971 MB.
TEST(daemon_status_socket_test, peers_that_never_read_hold_no_more_than_the_bound_in_all) {
  veskorind::socket_settings settings;
  settings.status_bytes_in_all = 512 * 1024;
  settings.connections_per_uid = 400;
  bed b(learning_rules, settings);
  std::string lines;
  for (u32 i = 0; i < 20'000; ++i)
    lines += fmt::format("add 2 10.{}.{}.{}\n", 64 + i / 65536, i / 256 % 256, i % 256);
  b.start(lines);
  std::vector<std::unique_ptr<client>> idle;
  while (idle.size() < 300) {
    auto next = std::make_unique<client>(b.path(status_socket_name), SOCK_STREAM);
    if (!next->connected()) {
      ASSERT_FALSE(b.step(stuck_after_ms).idle); // the backlog is full: the daemon takes some
      continue;
    }
    ASSERT_TRUE(next->send(std::string_view("{}\n")));
    idle.push_back(std::move(next));
  }
  std::size_t most = 0;
  for (int turn = 0; turn < 2000 && !b.step().idle; ++turn)
    most = std::max(most, b.sockets->status_bytes_held());
  EXPECT_EQ(b.counters().status_requests, 300u);
  EXPECT_GT(most, settings.status_bytes_in_all / 2);
  EXPECT_LE(most, settings.status_bytes_in_all + veskorind::status_stream::largest_piece);
  // What they held is freed when they go, and a peer that reads gets its
  // whole answer.
  idle.clear();
  ASSERT_TRUE(b.run_until([&] { return b.sockets->status_bytes_held() == 0; }));
  EXPECT_EQ(ranges_of(lists_told(status_of(b)), 2).size(), 20'000u);
  EXPECT_EQ(b.stop(), "");
}

// Collects a walk's steps as lists of ranges.
class range_walker final : public list_walker {
public:
  void start(u32 id, u32) override { lists.emplace_back(id, std::vector<std::pair<u32, u32>>{}); }
  void entry(const entry_snapshot &entry) override {
    lists.back().second.emplace_back(entry.low, entry.high);
  }
  void end() override { ++ended; }
  std::vector<std::pair<u32, std::vector<std::pair<u32, u32>>>> lists;
  int ended = 0;
};

TEST(daemon_status_socket_test, a_walk_resumes_where_it_stood_while_the_lists_change) {
  bed b(learning_rules);
  std::string lines;
  for (u32 i = 0; i < 100; ++i)
    lines += fmt::format("add 5 10.0.0.{}\nadd 7 10.0.1.{}\n", 2 * i, i);
  b.start(lines + "add 9 10.0.2.1\n");
  client peer(b.path(control_socket_name), SOCK_SEQPACKET);
  auto change = [&](std::initializer_list<record> records) {
    ASSERT_TRUE(peer.send(control(records)));
    ASSERT_TRUE(reply_to(b, peer));
  };
  auto del = [](u32 id, u32 low) {
    return record{.op = VESKORIN_OP_DEL, .id = id, .low = low, .high = low, .expiry = 0};
  };
  list_cursor at;
  at.list = 3; // past the rules' own lists 1 and 2
  range_walker seen;
  walk_lists(at, seen, 10); // list 5: 10.0.0.0 ... 10.0.0.18
  ASSERT_EQ(seen.lists.size(), 1u);
  // The last range told goes; one ahead goes; one behind and one ahead
  // come, the one ahead between two ranges still to come.
  change({del(5, ten(18)), del(5, ten(40)), add(5, ten(1), ten(1)), add(5, ten(21), ten(21))});
  walk_lists(at, seen, 100);
  // List 7 is removed whole (every entry) while the walk is in it.
  std::vector<record> all_of_7;
  for (u32 i = 0; i < 100; ++i)
    all_of_7.push_back(del(7, ten(0x100 + i)));
  ASSERT_TRUE(peer.send(encode_native(all_of_7)));
  ASSERT_TRUE(reply_to(b, peer));
  while (!at.done)
    walk_lists(at, seen, 100);
  std::vector<std::pair<u32, u32>> five;
  for (u32 i = 0; i < 100; ++i)
    if (i != 20)
      five.emplace_back(ten(2 * i), ten(2 * i));
  five.insert(five.begin() + 11, {ten(21), ten(21)});
  ASSERT_EQ(seen.lists.size(), 3u);
  EXPECT_EQ(seen.lists[0].first, 5u);
  EXPECT_EQ(seen.lists[0].second, five) << "each range once, in order, the new one ahead told";
  EXPECT_EQ(seen.lists[1].first, 7u);
  std::vector<std::pair<u32, u32>> seven;
  for (u32 i = 0; i < 10; ++i)
    seven.emplace_back(ten(0x100 + i), ten(0x100 + i));
  EXPECT_EQ(seen.lists[1].second, seven) << "told up to where the list went";
  EXPECT_EQ(seen.lists[2].first, 9u);
  EXPECT_EQ(seen.ended, 3) << "every list started is ended, the one that went too";
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_status_socket_test, a_peer_that_sends_no_request_is_dropped_and_counted) {
  veskorind::socket_settings settings;
  settings.request_timeout = 2 * veskorind::second_in_nanoseconds;
  bed b(learning_rules, settings);
  b.start();
  client silent(b.path(status_socket_name), SOCK_STREAM);
  ASSERT_TRUE(silent.send(std::string_view("{")));
  ASSERT_FALSE(b.step().idle); // taken
  ASSERT_FALSE(b.step().idle); // read
  b.move_ticks(HZ);
  EXPECT_FALSE(silent.ended());
  b.move_ticks(HZ);
  EXPECT_TRUE(silent.ended());
  EXPECT_EQ(b.counters().status_timed_out, 1u);
  EXPECT_THAT(b.log_text(), HasSubstr("dropped: it sent no whole request for 2 s"));
  EXPECT_EQ(b.stop(), "");
}

// The fault: a test request was answered with the test line and then
// every list, 10 MB at 10^5 entries.
TEST(daemon_status_socket_test, a_test_request_is_answered_with_the_test_line_alone) {
  bed b(learning_rules);
  std::string lines;
  for (u32 i = 0; i < 600; ++i)
    lines += fmt::format("add 3 10.1.{}.{}\n", i / 256, i % 256);
  b.start(lines + "add 4 10.9.9.9\n");
  for (const char *request :
       {R"({"test":{"list":4,"address":"10.9.9.9"}})",
        R"({"lists":false,"test":{"list":4,"address":"10.9.9.9"}})",
        R"({"counters":false,"ids":[3],"test":{"list":4,"address":"10.9.9.9"}})"}) {
    SCOPED_TRACE(request);
    std::vector<std::string> answer = raw_answer(b, request);
    ASSERT_EQ(answer.size(), 2u);
    json test = json::parse(answer[0]);
    EXPECT_EQ(test["type"], "test");
    EXPECT_EQ(test["found"], true);
    EXPECT_EQ(json::parse(answer[1])["type"], "end");
  }
  EXPECT_EQ(b.stop(), "");
}

// The fault: peers that read all the while were dropped as having read
// nothing, charged for the time their answers waited on the daemon's own
// budget.
TEST(daemon_status_socket_test, a_peer_is_charged_only_for_the_time_its_socket_was_full) {
  veskorind::socket_settings settings;
  settings.request_timeout = 2 * veskorind::second_in_nanoseconds;
  settings.answer_bytes_per_turn = 64 * 1024;
  bed b(learning_rules, settings);
  std::string lines;
  for (u32 i = 0; i < 20'000; ++i)
    lines += fmt::format("add 2 10.{}.{}.{}\n", 64 + i / 65536, i / 256 % 256, i % 256);
  b.start(lines);
  client reading_1(b.path(status_socket_name), SOCK_STREAM);
  client reading_2(b.path(status_socket_name), SOCK_STREAM);
  client deaf(b.path(status_socket_name), SOCK_STREAM);
  for (const client *peer : {&reading_1, &reading_2, &deaf})
    ASSERT_TRUE(peer->send(std::string_view("{\"counters\":false}\n")));
  std::string answers[2];
  const client *readers[2] = {&reading_1, &reading_2};
  auto ended = [&] {
    return reading_1.ended() && reading_2.ended() && b.sockets->connections() == 0;
  };
  // Each turn, one reader takes the turn's bytes and the other waits; the
  // loop is slow: three seconds pass between turns.
  for (int turn = 0; turn < 500 && !ended(); ++turn) {
    (void)b.step();
    for (int r = 0; r < 2; ++r)
      while (std::optional<std::string> bytes = readers[r]->receive())
        answers[r] += *bytes;
    b.move_ticks(3 * HZ);
  }
  ASSERT_TRUE(ended());
  for (const std::string &answer : answers)
    EXPECT_THAT(answer, ::testing::EndsWith("{\"type\":\"end\"}\n")) << "the whole answer";
  EXPECT_EQ(b.counters().status_timed_out, 1u) << "the peer that never read, alone";
  EXPECT_THAT(b.log_text(), HasSubstr("dropped: it read nothing of its answer for 2 s"));
  EXPECT_EQ(b.stop(), "");
}

// The fault: one user asking on its connections without pause had its
// answers made as fast as it read them, every walk under the module's
// lock, and the packets waited.
TEST(daemon_status_socket_test, a_users_status_work_has_a_budget_a_second) {
  veskorind::socket_settings settings;
  settings.status_pieces_per_second = 4;
  bed b(learning_rules, settings);
  std::string lines;
  for (u32 i = 0; i < 2000; ++i)
    lines += fmt::format("add 2 10.{}.{}.{}\n", 64 + i / 65536, i / 256 % 256, i % 256);
  b.start(lines);
  // A head and eight pieces of 256 entries, then the end: four pieces a
  // second, so the whole answer takes two seconds more.
  client peer(b.path(status_socket_name), SOCK_STREAM);
  ASSERT_TRUE(peer.send(std::string_view("{\"counters\":false}\n")));
  std::string answer;
  int seconds = 0;
  for (; seconds < 10 && !peer.ended(); ++seconds) {
    for (int turn = 0; turn < 50 && !b.step().idle; ++turn)
      while (std::optional<std::string> bytes = peer.receive())
        answer += *bytes;
    EXPECT_TRUE(b.step().idle) << "the peer waits out of the poll set";
    b.move_ticks(HZ);
  }
  EXPECT_EQ(seconds, 3);
  EXPECT_THAT(answer, ::testing::EndsWith("{\"type\":\"end\"}\n"));
  std::vector<json> told;
  for (std::size_t at = 0, next = 0; (next = answer.find('\n', at)) != std::string::npos;
       at = next + 1)
    told.push_back(json::parse(answer.substr(at, next - at)));
  EXPECT_EQ(ranges_of(lists_told(told), 2).size(), 2000u);
  EXPECT_EQ(b.counters().status_timed_out, 0u);
  EXPECT_EQ(b.stop(), "");
}

// Counts alone come from a walk a piece at a time, as the entries do.
TEST(daemon_status_socket_test, counts_of_entries_are_what_the_entries_say) {
  bed b(learning_rules);
  std::string lines;
  for (u32 i = 0; i < 1000; ++i)
    lines += fmt::format("add 2 10.64.{}.{}\n", i / 256, i % 256);
  b.start(lines + "add 4 10.9.9.9\n");
  std::vector<std::string> counts =
      raw_answer(b, R"({"counters":false,"entries":false,"ids":[4,2,3]})");
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0], R"({"type":"list","list":2,"count":1001,"static":1000,"dynamic":0})");
  EXPECT_EQ(counts[1], R"({"type":"list","list":4,"count":1,"static":1,"dynamic":0})");
  EXPECT_EQ(raw_answer(b, R"({"counters":false,"entries":false,"list":2,"ids":[4]})").size(), 1u)
      << "the list asked for is not among the ids: the end alone";
  EXPECT_EQ(b.stop(), "");
}

// The fault: counting the entries of a big list ran every piece of the
// walk in one turn, however long the packets waited.
TEST(daemon_status_socket_test, a_turn_makes_at_most_its_budget_of_pieces) {
  veskorind::socket_settings settings;
  settings.status_pieces_per_turn = 2;
  bed b(learning_rules, settings);
  std::string lines;
  for (u32 i = 0; i < 2560; ++i)
    lines += fmt::format("add 2 10.64.{}.{}\n", i / 256, i % 256);
  b.start(lines);
  client peer(b.path(status_socket_name), SOCK_STREAM);
  ASSERT_TRUE(peer.send(std::string_view(R"({"counters":false,"entries":false})"
                                         "\n")));
  // The head, ten pieces of 256 entries and the end, two a turn.
  int turns = 0;
  for (; turns < 100 && !peer.ended(); ++turns) {
    ASSERT_FALSE(b.step().idle);
    while (peer.receive()) {
    }
  }
  EXPECT_GE(turns, 6);
  EXPECT_EQ(b.stop(), "");
}

} // namespace
