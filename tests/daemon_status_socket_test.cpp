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

#include "tools/daemon_client.hpp"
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
  ASSERT_FALSE(b.step(stuck_after_ms).idle);
  b.move_ticks(HZ);
  EXPECT_FALSE(silent.ended());
  b.move_ticks(HZ);
  EXPECT_TRUE(silent.ended());
  EXPECT_EQ(b.counters().status_timed_out, 1u);
  EXPECT_THAT(b.log_text(), HasSubstr("dropped: it sent no whole request for 2 s"));
  EXPECT_EQ(b.stop(), "");
}

} // namespace
