// The control socket, stepped one turn at a time: datagrams of records
// reach the module as they came and with the peer's privilege; every
// datagram is answered with one reply, in order, requests to the daemon
// included; a peer that never reads stalls only itself; one turn takes a
// bounded number of records; what a peer sent is what is counted.
#include "daemon_socket_bed.hpp"

#include "frontend/runtime_sockets.hpp"

#include "client/daemon_client.hpp"
#include "tools/daemon_commands.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// The keys every control reply holds; a reply to records says more (what
// the module did with each), which the list commands' tests check.
template <typename Json> nlohmann::json framing(const Json &reply) {
  nlohmann::json kept = nlohmann::json::object();
  for (const char *key : {"type", "records", "log"})
    if (reply.contains(key))
      kept[key] = reply[key];
  return kept;
}

using namespace socket_bed;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using bytes = std::vector<std::uint8_t>;

constexpr std::size_t records_in_largest = largest_control_datagram / record_size;

json reply_json(bed &b, const client &peer) {
  std::optional<std::string> reply = reply_to(b, peer);
  EXPECT_TRUE(reply);
  return reply ? json::parse(*reply, nullptr, false) : json();
}

TEST(daemon_control_socket_test, each_datagram_reaches_the_module_as_it_came_and_is_answered) {
  bed b(learning_rules);
  b.start();
  client peer(b.path(control_socket_name), SOCK_SEQPACKET);
  ASSERT_TRUE(peer.connected());
  // Two records and 5 bytes more; a delete of what is not there (the
  // module logs it); an unknown op; one longer than the daemon takes,
  // whose last record lies past the cut; and 19 bytes, too short for a
  // record: a request the daemon does not know.
  bytes two = control({add(7, ten(0x010200), ten(0x0102ff)), add(7, ten(5), ten(5))});
  two.resize(two.size() + 5, 0xee);
  bytes missing =
      control({record{.op = VESKORIN_OP_DEL, .id = 7, .low = ten(9), .high = ten(9), .expiry = 0}});
  bytes unknown = control({record{.op = 5, .id = 9, .low = ten(1), .high = ten(1), .expiry = 0}});
  std::vector<record> many;
  for (u32 i = 0; i <= records_in_largest; ++i)
    many.push_back(add(3, ten(0x100000 + i), ten(0x100000 + i)));
  bytes oversized = encode_native(many);
  bytes short_piece = control({add(8, ten(1), ten(1))});
  short_piece.resize(19);
  for (const bytes &datagram : {two, missing, unknown, oversized, short_piece})
    ASSERT_TRUE(peer.send(datagram));
  const json expected[] = {
      {{"type", "control"}, {"records", 2}, {"log", json::array()}},
      {{"type", "control"}, {"records", 1}, {"log", {"veskorin: lookup_exact failed"}}},
      {{"type", "control"}, {"records", 1}, {"log", json::array()}},
      {{"type", "control"}, {"records", records_in_largest}, {"log", json::array()}},
  };
  for (const json &want : expected)
    EXPECT_EQ(framing(reply_json(b, peer)), framing(want));
  json refused = reply_json(b, peer);
  EXPECT_EQ(refused["type"], "error");
  EXPECT_THAT(refused["message"].get<std::string>(), HasSubstr("takes no request"));
  std::vector<list_snapshot> lists = snapshot_lists();
  EXPECT_EQ(ranges_of(lists, 7),
            (std::vector<std::pair<u32, u32>>{{ten(5), ten(5)}, {ten(0x010200), ten(0x0102ff)}}));
  EXPECT_TRUE(ranges_of(lists, 8).empty());
  EXPECT_TRUE(ranges_of(lists, 9).empty());
  EXPECT_EQ(ranges_of(lists, 3).size(), records_in_largest);
  EXPECT_EQ(b.counters().control_datagrams, 4u);
  EXPECT_EQ(b.counters().control_requests, 1u);
  EXPECT_EQ(b.counters().control_cut, 1u);
  EXPECT_THAT(b.log_text(), HasSubstr(fmt::format("sent a datagram of {} bytes; only its first {} "
                                                  "are taken",
                                                  oversized.size(), largest_control_datagram)));
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_control_socket_test, requests_are_answered_in_order_when_the_handler_answers) {
  veskorind::socket_settings settings;
  std::vector<std::string> asked;
  veskorind::answer_fn held;
  settings.requests = [&](std::string_view request, veskorind::answer_fn answer) {
    asked.emplace_back(request);
    if (request == "reload")
      held = std::move(answer); // answered on a later turn
    else
      answer(veskorind::error_reply("unknown request"));
  };
  bed b(learning_rules, settings);
  b.start();
  client peer(b.path(control_socket_name), SOCK_SEQPACKET);
  ASSERT_TRUE(peer.send(std::string_view("reload\n")));
  ASSERT_TRUE(peer.send(control({add(4, ten(1), ten(1))})));
  ASSERT_TRUE(peer.send(std::string_view("what")));
  ASSERT_TRUE(b.run_until([&] { return asked.size() == 2; }));
  EXPECT_EQ(asked, (std::vector<std::string>{"reload", "what"}));
  EXPECT_FALSE(peer.readable()) << "the record's reply waits behind the reload's";
  held(veskorind::reload_reply(true, "rules reloaded from rules.txt: 2 rules"));
  EXPECT_EQ(peer.receive(),
            R"({"type":"reload","ok":true,"message":"rules reloaded from rules.txt: 2 rules"})");
  EXPECT_EQ(framing(nlohmann::json::parse(peer.receive().value_or("null"))),
            nlohmann::json::parse(R"({"type":"control","records":1,"log":[]})"));
  EXPECT_EQ(peer.receive(), R"({"type":"error","message":"unknown request"})");
  // From a peer without the privilege, a request is refused unheard, and
  // records are answered with an error (the module ignores them).
  b.privileged = false;
  client other(b.path(control_socket_name), SOCK_SEQPACKET);
  ASSERT_TRUE(other.send(std::string_view("reload")));
  ASSERT_TRUE(other.send(control({add(4, ten(2), ten(2))})));
  EXPECT_THAT(reply_json(b, other)["message"].get<std::string>(),
              HasSubstr("requests to the daemon need CAP_NET_ADMIN"));
  EXPECT_THAT(reply_json(b, other)["message"].get<std::string>(),
              HasSubstr("the module ignored 1 records"));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(ranges_of(snapshot_lists(), 4), (std::vector<std::pair<u32, u32>>{{ten(1), ten(1)}}));
  // A peer that went away before its answer came is answered by nobody.
  ASSERT_TRUE(peer.send(std::string_view("reload")));
  ASSERT_TRUE(b.run_until([&] { return asked.size() == 3; }));
  peer.close();
  ASSERT_TRUE(b.run_until([&] { return b.counters().control_requests == 4; }));
  held(veskorind::reload_reply(false, "gone"));
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_control_socket_test,
     a_peer_without_net_admin_changes_nothing_and_its_warning_is_rated) {
  bed b(learning_rules);
  b.start("add 2 10.0.0.1\n");
  b.privileged = false;
  {
    std::vector<std::unique_ptr<client>> peers;
    for (int i = 0; i < 20; ++i)
      peers.push_back(std::make_unique<client>(b.path(control_socket_name), SOCK_SEQPACKET));
    ASSERT_TRUE(peers[0]->send(control({add(2, ten(2), ten(2))})));
    ASSERT_TRUE(peers[0]->send(control(
        {record{.op = VESKORIN_OP_DEL, .id = 2, .low = ten(1), .high = ten(1), .expiry = 0}})));
    client listener(b.path(events_socket_name), SOCK_SEQPACKET);
    ASSERT_TRUE(b.run_until([&] { return b.counters().control_datagrams == 2; }));
    ASSERT_TRUE(b.run_until([&] { return listener.ended(); })) << "refused and closed";
  }
  EXPECT_EQ(b.counters().control_unprivileged, 2u);
  EXPECT_EQ(b.counters().events_refused, 1u);
  EXPECT_EQ(ranges_of(snapshot_lists(), 2), (std::vector<std::pair<u32, u32>>{{ten(1), ten(1)}}));
  const std::string told = "does not hold CAP_NET_ADMIN: the module ignores its control datagrams";
  std::string log = b.log_text();
  EXPECT_EQ(log.find(told), log.rfind(told)) << "one line a second, not one per connection";
  EXPECT_THAT(log, Not(HasSubstr("refused: joining"))) << "held back in the same second";
  b.move_ticks(HZ);
  EXPECT_THAT(b.log_text(), HasSubstr("20 more refused connections not logged"));
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_control_socket_test, a_peer_that_never_reads_its_replies_stalls_only_itself) {
  bed b(learning_rules);
  b.start();
  client deaf(b.path(control_socket_name), SOCK_SEQPACKET);
  // It sends until neither side takes more: its buffer is full of replies
  // it does not read, and the daemon no longer reads what it sends.
  u32 accepted = 0;
  for (int round = 0; round < 100'000; ++round) {
    bool sent_any = false;
    for (; deaf.send(control({add(5, ten(accepted), ten(accepted))})); ++accepted)
      sent_any = true;
    if (!b.step().idle || sent_any)
      continue;
    break;
  }
  std::uint64_t taken = b.counters().control_datagrams;
  EXPECT_LT(taken, accepted) << "the daemon stopped reading the peer that does not read";
  client other(b.path(control_socket_name), SOCK_SEQPACKET);
  ASSERT_TRUE(other.send(control({add(6, ten(1), ten(1))})));
  EXPECT_EQ(reply_json(b, other)["records"], 1);
  EXPECT_EQ(b.counters().control_datagrams, taken + 1);
  // Once it reads, the rest is taken, and every reply comes, in order.
  std::size_t replies = 0;
  ASSERT_TRUE(b.run_until([&] {
    while (std::optional<std::string> reply = deaf.receive()) {
      EXPECT_EQ(framing(nlohmann::json::parse(*reply)),
                nlohmann::json::parse(R"({"type":"control","records":1,"log":[]})"));
      ++replies;
    }
    return replies == accepted;
  }));
  EXPECT_EQ(ranges_of(snapshot_lists(), 5).size(), accepted);
  EXPECT_EQ(b.stop(), "");
}

// The fault: a peer's 64 datagrams of 3276 records each were taken in one
// turn, holding the packets for as long.
TEST(daemon_control_socket_test, one_turn_takes_at_most_its_budget_of_records) {
  veskorind::socket_settings settings;
  settings.control_records_per_turn = 4096;
  bed b(learning_rules, settings);
  b.start();
  client peer(b.path(control_socket_name), SOCK_SEQPACKET);
  int room = 8 << 20;
  ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
  constexpr int datagrams = 64;
  for (int d = 0; d < datagrams; ++d) {
    std::vector<record> records;
    for (u32 i = 0; i < records_in_largest; ++i)
      records.push_back(
          add(3, ten(static_cast<u32>(d) << 12 | i), ten(static_cast<u32>(d) << 12 | i)));
    ASSERT_TRUE(peer.send(encode_native(records)));
  }
  // After a whole datagram, what is left of the turn holds no other.
  std::vector<std::uint64_t> per_turn;
  std::uint64_t before = 0;
  while (b.counters().control_datagrams < datagrams) {
    ASSERT_FALSE(b.step(stuck_after_ms).idle);
    per_turn.push_back(b.counters().control_datagrams - before);
    before = b.counters().control_datagrams;
  }
  for (std::uint64_t taken : per_turn)
    EXPECT_LE(taken, 1u) << "a turn took more than 4096 records";
  EXPECT_EQ(ranges_of(snapshot_lists(), 3).size(), datagrams * records_in_largest);
  EXPECT_EQ(b.stop(), "");
}

// The fault: a peer that closed while its datagrams were being read was
// counted as up to 63 empty datagrams more than it sent.
TEST(daemon_control_socket_test, a_peer_that_closes_mid_read_is_counted_as_what_it_sent) {
  veskorind::socket_settings settings;
  client *closing = nullptr;
  settings.requests = [&closing](std::string_view, veskorind::answer_fn answer) {
    closing->close(); // the peer goes while the daemon is still reading it
    answer(veskorind::error_reply("closed"));
  };
  bed b(learning_rules, settings);
  b.start();
  client peer(b.path(control_socket_name), SOCK_SEQPACKET);
  closing = &peer;
  ASSERT_TRUE(peer.send(std::string_view("bye")));
  for (u32 i = 0; i < 3; ++i)
    ASSERT_TRUE(peer.send(control({add(2, ten(i), ten(i))})));
  for (int turn = 0; turn < 4; ++turn)
    (void)b.step();
  EXPECT_EQ(b.counters().control_requests, 1u);
  EXPECT_EQ(b.counters().control_datagrams, 3u);
  EXPECT_EQ(ranges_of(snapshot_lists(), 2).size(), 3u) << "what it sent before it went is taken";
  EXPECT_EQ(b.stop(), "");
}

// The fault: a peer that closed with replies it had not read reset the
// connection, and the datagrams it sent before were lost with it.
TEST(daemon_control_socket_test, every_datagram_sent_before_a_close_is_carried_out) {
  veskorind::socket_settings settings;
  settings.control_records_per_turn = 4;
  bed b(learning_rules, settings);
  b.start();
  constexpr u32 peers = 20, datagrams = 10;
  std::vector<std::unique_ptr<client>> senders;
  for (u32 p = 0; p < peers; ++p) {
    senders.push_back(std::make_unique<client>(b.path(control_socket_name), SOCK_SEQPACKET));
    ASSERT_TRUE(senders.back()->connected());
  }
  ASSERT_TRUE(b.run_until([&] { return b.sockets->connections() == peers; }));
  for (u32 p = 0; p < peers; ++p)
    for (u32 d = 0; d < datagrams; ++d)
      ASSERT_TRUE(senders[p]->send(control({add(3, ten(p << 8 | d), ten(p << 8 | d))})));
  // Some replies go out and are never read; then every peer closes at
  // once, while the loop is held.
  for (int turn = 0; turn < 3; ++turn)
    ASSERT_FALSE(b.step().idle);
  senders.clear();
  ASSERT_TRUE(b.run_until([&] { return b.sockets->connections() == 0; }));
  EXPECT_EQ(b.counters().control_datagrams, peers * datagrams);
  EXPECT_EQ(ranges_of(snapshot_lists(), 3).size(), peers * datagrams);
  EXPECT_EQ(b.stop(), "");
}

// What ctl and monitor judge of their own process before they send.
TEST(daemon_control_socket_test, ctl_reads_its_own_privilege_from_the_process_status) {
  const std::string root_like =
      "Name:\tx\nUid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000001000\n";
  const std::string without = "Name:\tx\nUid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000000000\n";
  const std::string other_user = "Uid:\t1001\t1001\t1001\t1001\nCapEff:\t000001ffffffffff\n";
  struct privilege_case {
    const std::string *status;
    uid_t uid;
    bool holds;
  };
  const std::string gone;
  const privilege_case cases[] = {
      {&root_like, 1000, true}, {&without, 1000, false}, {&other_user, 1000, false},
      {&gone, 1000, false},     {&gone, 0, true},
  };
  for (const privilege_case &c : cases) {
    SCOPED_TRACE(*c.status);
    EXPECT_EQ(holds_net_admin(*c.status, c.uid), c.holds);
  }
}

TEST(daemon_control_socket_test, ctl_says_what_is_wrong_and_sends_nothing) {
  struct ctl_case {
    ctl_options options;
    int status;
    const char *told;
  };
  std::string nowhere = temp_dir("nowhere");
  const ctl_case cases[] = {
      {{.words = {"add", "7", "10.0.0.300"},
        .file = "",
        .runtime_dir = nowhere,
        .lists_file = "",
        .flush = false},
       exit_bad_input,
       "the command line:1: bad address '10.0.0.300'"},
      {{.words = {"add", "7"},
        .file = "",
        .runtime_dir = nowhere,
        .lists_file = "",
        .flush = false},
       exit_bad_input,
       "ctl takes add|del ID RANGE... or -f FILE"},
      {{.words = {"add", "7", "10.0.0.1"},
        .file = "",
        .runtime_dir = nowhere,
        .lists_file = "",
        .flush = false},
       exit_unreachable,
       this_process_holds_net_admin() ? "no daemon is running" : "needs CAP_NET_ADMIN"},
  };
  for (const ctl_case &c : cases) {
    SCOPED_TRACE(c.told);
    std::ostringstream out, err;
    EXPECT_EQ(run_ctl(c.options, out, err), c.status);
    EXPECT_THAT(err.str(), HasSubstr(c.told));
    EXPECT_THAT(err.str(), HasSubstr("nothing sent"));
  }
}

TEST(daemon_control_socket_test, ctl_sends_each_group_in_as_few_datagrams_as_the_daemon_takes) {
  if (!this_process_holds_net_admin())
    GTEST_SKIP() << "ctl sends only from a process that holds CAP_NET_ADMIN";
  bed b(learning_rules);
  b.start();
  std::string text = "add 2 10.0.0.1\nadd 2 10.0.0.2\n\n# a second group\n";
  for (std::size_t i = 0; i <= records_in_largest; ++i)
    text += fmt::format("add 3 10.60.{}.{}\n", i / 256, i % 256);
  daemon_bed::temp_file file("ctl-lines.txt", text);
  ctl_options options{.words = {},
                      .file = file.path(),
                      .runtime_dir = b.runtime_dir,
                      .lists_file = "",
                      .flush = false};
  std::ostringstream out, err;
  int status = -1;
  b.run_beside([&] { status = run_ctl(options, out, err); });
  ASSERT_EQ(status, 0) << err.str();
  EXPECT_EQ(out.str(), fmt::format("sent 3 datagrams of {} records to {}/control\n"
                                   "carried out {} of {} records: {} added\n",
                                   records_in_largest + 3, b.runtime_dir, records_in_largest + 3,
                                   records_in_largest + 3, records_in_largest + 3));
  ASSERT_TRUE(b.run_until([&] { return b.counters().control_datagrams == 3; }));
  std::vector<list_snapshot> lists = snapshot_lists();
  EXPECT_EQ(ranges_of(lists, 2).size(), 2u);
  EXPECT_EQ(ranges_of(lists, 3).size(), records_in_largest + 1);
  EXPECT_EQ(b.stop(), "");
}

} // namespace
