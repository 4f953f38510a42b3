// The daemon's local sockets, as real Unix sockets in a temporary runtime
// directory, with the daemon's loop on its own thread: control datagrams
// reach the module as they came and with the peer's privilege; every
// events member gets every broadcast in order, and one that never reads
// loses only its own; status tells the hosted module's own state; what it
// saves restores the static entries in a fresh daemon; peers that wait
// too long are dropped; a socket file is replaced only when it is stale.
#include "daemon_socket_bed.hpp"

#include "daemon/run.hpp"

#include "frontend/address.hpp"
#include "frontend/list_snapshot.hpp"
#include "frontend/runtime_sockets.hpp"

#include "tools/daemon_client.hpp"
#include "tools/daemon_commands.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using socket_bed::bed;
using socket_bed::client;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;
using bytes = std::vector<std::uint8_t>;

// The second rule learns the sources of UDP packets into list 1 as dynamic entries, and the policy
// then lets the packets through. List 2 blocks, and is empty unless a test's control lines fill
// it.
constexpr const char *learning_rules = "*filter\n"
                                       ":INPUT ACCEPT [0:0]\n"
                                       "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                                       "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 5\n"
                                       "COMMIT\n";

constexpr u32 ten(u32 n) {
  return 0x0a000000 | n;
}

bytes control(std::initializer_list<record> records) {
  return encode_native(std::vector<record>(records));
}

// An expiry of 0 makes the entry static. The bounds go out as given, with no check that low is not
// above high, which the save test relies on.
record add(u32 id, u32 low, u32 high) {
  return record{.op = VESKORIN_OP_ADD, .id = id, .low = low, .high = high, .expiry = 0};
}

// UDP packets from `count` sources from `first` on, one each.
std::vector<daemon_bed::packet_input> udp_from(u32 first, std::size_t count) {
  // `first` is a whole address, not an offset. Callers move it on for each batch, so each packet
  // comes from a sender not seen before and adds one entry to list 1.
  std::vector<daemon_bed::packet_input> batch;
  for (std::size_t i = 0; i < count; ++i)
    batch.push_back(daemon_bed::packet_input{
        .bytes = host::ipv4_packet(first + static_cast<u32>(i), ten(9), 17, 8)});
  return batch;
}

// The ranges of list `id`, static ones alone when asked.
std::vector<std::pair<u32, u32>> ranges_of(const std::vector<list_snapshot> &lists, u32 id,
                                           bool static_only = false) {
  // A list that does not exist and one that is empty both give an empty result. The order is the
  // snapshot's own.
  std::vector<std::pair<u32, u32>> ranges;
  for (const list_snapshot &list : lists)
    if (list.id == id)
      for (const entry_snapshot &entry : list.entries)
        if (!static_only || !entry.dynamic)
          ranges.emplace_back(entry.low, entry.high);
  return ranges;
}

// The daemon's status answer, each line as JSON.
std::vector<json> status_of(const bed &b, status_query query = {}) {
  // Asks over the status socket as a real client would and waits for the answer, so the loop has
  // to be turning meanwhile. A failed query is recorded as a test failure, and the lines received
  // so far are still returned.
  std::vector<json> lines;
  bool unreachable = false;
  std::string problem = query_status(
      b.runtime_dir, query, [&lines](const json &line) { lines.push_back(line); }, unreachable);
  EXPECT_EQ(problem, "");
  return lines;
}

json line_of(const std::vector<json> &lines, const std::string &type) {
  for (const json &line : lines)
    if (line["type"] == type)
      return line;
  // A null value: indexing it with a key gives null again, so a check on a missing line fails by
  // comparison instead of crashing.
  return json();
}

TEST(daemon_sockets_test, control_datagrams_reach_the_module_as_they_came) {
  bed b(learning_rules);
  b.start();
  client peer(b.path(control_socket_name), SOCK_SEQPACKET);
  ASSERT_TRUE(peer.connected());
  // A datagram of two records and 5 bytes more; one of 19 bytes; one whose
  // op is unknown; and one longer than the daemon takes, whose last record
  // lies past the cut.
  bytes two = control({add(7, ten(0x010200), ten(0x0102ff)), add(7, ten(5), ten(5))});
  two.resize(two.size() + 5, 0xee);
  bytes short_piece = control({add(8, ten(1), ten(1))});
  short_piece.resize(19);
  bytes unknown = control({record{.op = 5, .id = 9, .low = ten(1), .high = ten(1), .expiry = 0}});
  std::vector<record> many;
  // One record more than a datagram may hold, because of the `<=`. List 3 must end up with exactly
  // the number that fits, each address an entry of its own although they are adjacent.
  for (u32 i = 0; i <= largest_control_datagram / record_size; ++i)
    many.push_back(add(3, ten(0x100000 + i), ten(0x100000 + i)));
  bytes oversized = encode_native(many);
  for (const bytes &datagram : {two, short_piece, unknown, oversized})
    ASSERT_TRUE(peer.send(datagram));
  // The loop has read them all once a status request behind them is answered.
  std::vector<json> status;
  // Nothing acknowledges a control datagram, so the test asks for the status until the counter
  // reaches the 4 sent; after 100 tries it goes on to the checks regardless.
  for (int tries = 0; tries < 100; ++tries) {
    status = status_of(b);
    if (line_of(status, "sockets")["control_datagrams"] == 4)
      break;
  }
  std::vector<list_snapshot> lists = b.in_loop([] { return snapshot_lists(); });
  EXPECT_EQ(ranges_of(lists, 7),
            (std::vector<std::pair<u32, u32>>{{ten(5), ten(5)}, {ten(0x010200), ten(0x0102ff)}}));
  EXPECT_TRUE(ranges_of(lists, 8).empty());
  EXPECT_TRUE(ranges_of(lists, 9).empty());
  EXPECT_EQ(ranges_of(lists, 3).size(), largest_control_datagram / record_size);
  EXPECT_EQ(line_of(status, "sockets")["control_cut"], 1);
  EXPECT_THAT(b.log_text(), HasSubstr(fmt::format("sent a datagram of {} bytes; only its first {} "
                                                  "are taken",
                                                  oversized.size(), largest_control_datagram)));
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_sockets_test, a_peer_without_net_admin_changes_nothing_and_is_told_in_the_log_once) {
  bed b(learning_rules);
  b.start("add 2 10.0.0.1\n");
  b.privileged = false;
  {
    client peer(b.path(control_socket_name), SOCK_SEQPACKET);
    ASSERT_TRUE(peer.send(control({add(2, ten(2), ten(2))})));
    ASSERT_TRUE(peer.send(control(
        {record{.op = VESKORIN_OP_DEL, .id = 2, .low = ten(1), .high = ten(1), .expiry = 0}})));
    client listener(b.path(events_socket_name), SOCK_SEQPACKET);
    EXPECT_EQ(listener.receive(), std::nullopt) << "refused and closed";
    for (int tries = 0; tries < 100; ++tries)
      if (line_of(status_of(b), "sockets")["control_datagrams"] == 2)
        break;
  }
  std::vector<json> status = status_of(b);
  EXPECT_EQ(line_of(status, "sockets")["control_unprivileged"], 2);
  EXPECT_EQ(line_of(status, "sockets")["events_refused"], 1);
  std::vector<list_snapshot> lists = b.in_loop([] { return snapshot_lists(); });
  EXPECT_EQ(ranges_of(lists, 2), (std::vector<std::pair<u32, u32>>{{ten(1), ten(1)}}));
  std::string log = b.log_text();
  const std::string told = "does not hold CAP_NET_ADMIN: the module ignores its control datagrams";
  EXPECT_THAT(log, HasSubstr(told));
  // The first and last place of the text agree when it occurs once; the check before is needed
  // since they also agree when it is absent.
  EXPECT_EQ(log.find(told), log.rfind(told)) << "once per connection";
  EXPECT_THAT(log, HasSubstr("refused: joining the notification group needs CAP_NET_ADMIN"));
  EXPECT_EQ(b.stop(), "");
}

// Reads datagrams on a thread until told to stop, keeping their records.
class reader {
public:
  // The thread starts in the constructor's body, when the connection, lock and counters it uses
  // are all built. It ends at the first receive that yields nothing, and what comes later is not
  // kept.
  explicit reader(const std::string &path) : peer_(path, SOCK_SEQPACKET) {
    thread_ = std::thread([this] {
      while (std::optional<bytes> datagram = peer_.receive(1)) {
        // Taken after the receive has returned, so that the test can read the counts while the
        // thread waits for the next datagram.
        std::lock_guard lock(mutex_);
        for (const record &r : decode_native(*datagram).records)
          lows_.push_back(r.low);
        ++datagrams_;
      }
    });
  }
  // The shutdown ends a receive in progress, without which the join could wait for ever. The
  // connection is closed only after the join, when its member is destroyed, so the thread does not
  // read from a descriptor that is already closed.
  ~reader() {
    ::shutdown(peer_.fd(), SHUT_RDWR);
    thread_.join();
  }
  std::size_t datagrams() {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  std::vector<u32> lows() {
    std::lock_guard lock(mutex_);
    return lows_;
  }

private:
  client peer_;
  std::mutex mutex_;
  std::vector<u32> lows_;
  std::size_t datagrams_ = 0;
  std::thread thread_;
};

TEST(daemon_sockets_test,
     every_member_gets_every_datagram_in_order_and_a_stopped_one_loses_its_own) {
  live::socket_settings settings;
  // More than the 40 datagrams of one batch, so a member that keeps reading loses none, and far
  // below the 200 of the whole test, so one that never reads falls behind.
  settings.event_queue = 50;
  bed b(learning_rules, settings);
  b.start();
  reader first(b.path(events_socket_name));
  reader second(b.path(events_socket_name));
  client stopped(b.path(events_socket_name), SOCK_SEQPACKET);
  ASSERT_TRUE(stopped.connected());
  // A datagram goes to those who have joined by then, so all three have to be members before the
  // first packet is posted.
  for (int tries = 0; tries < 100 && b.in_loop([&b] { return b.sockets->listeners().size(); }) < 3;
       ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Each batch learns 51 * 40 new senders: 40 full datagrams, broadcast as
  // the next record finds each full.
  constexpr std::size_t per_batch = 51 * 40;
  constexpr int batches = 5;
  u32 next = ten(0x200000);
  for (int batch = 1; batch <= batches; ++batch) {
    b.queue->post(udp_from(next, per_batch));
    next += per_batch;
    // A full datagram waits for the record after it: batch 1 brings out 39 of its 40, and by batch
    // 5 it is 199 of 200. Waiting for both readers before the next batch keeps either from falling
    // more than a batch behind.
    std::size_t expected = static_cast<std::size_t>(batch) * 40 - 1;
    for (int tries = 0;
         tries < 500 && (first.datagrams() < expected || second.datagrams() < expected); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The last datagram goes out when its timer fires.
  b.clock.move_ticks(100);
  b.in_loop([&b] { b.daemon().catch_up(); });
  std::vector<u32> all;
  // The senders were posted in ascending order, 5 * 2040 = 10200 of them, so comparing with this
  // shows loss, repetition and reordering alike.
  for (u32 a = ten(0x200000); a < next; ++a)
    all.push_back(a);
  for (int tries = 0;
       tries < 500 && (first.lows().size() < all.size() || second.lows().size() < all.size());
       ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(first.lows(), all);
  EXPECT_EQ(second.lows(), all);
  std::vector<json> status = status_of(b);
  std::vector<std::uint64_t> dropped;
  for (const json &line : status)
    if (line["type"] == "listener")
      dropped.push_back(line["dropped"].get<std::uint64_t>());
  // The counts are not tied to the clients here; once sorted, the stopped member's is the last one
  // whatever order the lines came in.
  std::sort(dropped.begin(), dropped.end());
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0], 0u);
  EXPECT_EQ(dropped[1], 0u);
  EXPECT_GT(dropped[2], 0u) << "the member that never reads loses datagrams";
  // What it does get is whole datagrams, the oldest first.
  std::optional<bytes> oldest = stopped.receive();
  ASSERT_TRUE(oldest);
  // 51 records make a full datagram, and the very first sender is in it: when the queue is full it
  // is newer datagrams that are lost, not the oldest one waiting.
  EXPECT_EQ(oldest->size(), 51 * record_size);
  EXPECT_EQ(decode_native(*oldest).records.front().low, ten(0x200000));
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_sockets_test, status_tells_the_hosted_modules_own_state) {
  bed b(learning_rules);
  std::string lines;
  for (u32 i = 0; i < 1500; ++i)
    lines += fmt::format("add 2 10.50.{}.{}\n", i / 256, i % 256);
  b.start(lines);
  b.queue->post(udp_from(ten(0x300000), 30));
  b.in_loop([] {});
  b.clock.move_ticks(120); // the notification goes out; the entries age
  b.queue->post(udp_from(ten(0x300100), 2));
  // The clock does not move between this snapshot and the status request, so even the ticks left
  // have to agree exactly. The two groups of senders were posted 120 ticks apart, so the
  // comparison covers entries of different age.
  std::vector<list_snapshot> lists = b.in_loop([] { return snapshot_lists(); });
  std::vector<json> status = status_of(b);
  std::vector<list_snapshot> told;
  for (const json &line : status) {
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
  json daemon = line_of(status, "daemon");
  EXPECT_EQ(daemon["tick"], 120);
  json queue = line_of(status, "queue");
  EXPECT_EQ(queue["packets"], 32);
  EXPECT_EQ(queue["accepted"], 32);
  json rule = line_of(status, "rule");
  EXPECT_EQ(rule["line"], 3);
  // One list alone, and a request the daemon cannot read.
  std::vector<json> one = status_of(b, status_query{.list = 1, .lists = true});
  EXPECT_EQ(
      std::count_if(one.begin(), one.end(), [](const json &l) { return l["type"] == "list"; }), 1);
  EXPECT_EQ(line_of(one, "list")["entries"].size(), 32u);
  client bad(b.path(status_socket_name), SOCK_STREAM);
  // Good JSON with the wrong type of value, so it is the check of the request's fields that
  // answers, on the same connection.
  std::string request = "{\"lists\": 3}\n";
  ASSERT_TRUE(
      bad.send(std::span(reinterpret_cast<const std::uint8_t *>(request.data()), request.size())));
  std::optional<bytes> answer = bad.receive();
  ASSERT_TRUE(answer);
  EXPECT_THAT(std::string(answer->begin(), answer->end()),
              HasSubstr("{\"type\":\"error\",\"message\":\"\\\"lists\\\" takes true or false\"}"));
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_sockets_test, status_save_restores_every_static_entry_in_a_fresh_daemon) {
  std::ostringstream saved, err;
  std::vector<list_snapshot> before;
  {
    // snapshot_lists takes no daemon, so the module's state is one for the whole process. The
    // scope ends this daemon before the fresh one starts; otherwise the lists of the two could not
    // be told apart.
    bed b(learning_rules);
    b.start("add 2 10.0.0.0/24\nadd 2 10.0.1.7\nadd 0 192.0.2.0-192.0.2.100\nadd 9 10.9.9.9\n");
    b.queue->post(udp_from(ten(0x400000), 3)); // dynamic entries, not saved
    client peer(b.path(control_socket_name), SOCK_SEQPACKET);
    // A learned entry made static is saved; a range low above high cannot be.
    ASSERT_TRUE(peer.send(control({add(1, ten(0x400001), ten(0x400001)), add(4, ten(9), ten(3))})));
    for (int tries = 0; tries < 100; ++tries)
      if (line_of(status_of(b), "sockets")["control_datagrams"] == 1)
        break;
    before = b.in_loop([] { return snapshot_lists(); });
    status_options options;
    options.save = true;
    options.runtime_dir = b.runtime_dir;
    ASSERT_EQ(run_status(options, saved, err), 0) << err.str();
    EXPECT_EQ(b.stop(), "");
  }
  EXPECT_THAT(err.str(), HasSubstr("list 4: the entry 10.0.0.9-10.0.0.3 (low above high)"));
  bed fresh(learning_rules);
  // The saved text is in the form of control lines, so the fresh daemon takes it as its start text
  // unchanged.
  fresh.start(saved.str());
  std::vector<list_snapshot> after = fresh.in_loop([] { return snapshot_lists(); });
  for (u32 id : {0u, 1u, 2u, 9u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ranges_of(after, id), ranges_of(before, id, true));
    // Without this, two empty lists would pass as equal.
    EXPECT_FALSE(ranges_of(after, id).empty());
  }
  EXPECT_EQ(fresh.stop(), "");
}

TEST(daemon_sockets_test, peers_that_wait_too_long_are_dropped_and_counted) {
  live::socket_settings settings;
  settings.event_queue = 4;
  // Both timeouts run out because the test moves the bed's clock on, not by waiting real seconds.
  settings.request_timeout = 2 * live::second_in_nanoseconds;
  settings.listener_timeout = 3 * live::second_in_nanoseconds;
  bed b(learning_rules, settings);
  b.start();
  client silent(b.path(status_socket_name), SOCK_STREAM);
  client deaf(b.path(events_socket_name), SOCK_SEQPACKET);
  ASSERT_TRUE(silent.connected() && deaf.connected());
  for (int tries = 0; tries < 100 && b.in_loop([&b] { return b.sockets->listeners().size(); }) < 1;
       ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Far more than the member's queue and its connection's buffer hold.
  b.queue->post(udp_from(ten(0x500000), 51 * 200));
  b.in_loop([] {});
  b.clock.move_ticks(250);
  b.in_loop([] {});
  b.clock.move_ticks(100);
  b.in_loop([] {});
  // A loaded machine may notice the member falling behind a turn of the
  // loop late; a further stretch past both timeouts settles it either way.
  b.clock.move_ticks(400);
  b.in_loop([] {});
  EXPECT_EQ(silent.receive(), std::nullopt) << "dropped";
  std::size_t got = 0;
  // Drains what had reached the connection before the daemon dropped it. Of about 200 datagrams
  // some must arrive, and those that found the queue of 4 and the connection's buffer full must be
  // missing.
  while (deaf.receive(1))
    ++got;
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 200u) << "it lost what did not fit";
  std::vector<json> status = status_of(b);
  EXPECT_EQ(line_of(status, "sockets")["status_timed_out"], 1);
  EXPECT_EQ(line_of(status, "sockets")["listeners_timed_out"], 1);
  EXPECT_THAT(b.log_text(), HasSubstr("dropped: it sent no whole request for 2 s"));
  EXPECT_THAT(b.log_text(), HasSubstr("dropped: it read nothing for 3 s"));
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_sockets_test, a_stale_socket_file_is_replaced_and_a_live_one_is_not_taken) {
  std::string dir = socket_bed::temp_dir("claim");
  std::filesystem::create_directories(dir);
  std::string path = dir + "/control";
  {
    // A socket file left by a process that is gone.
    int old = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding creates the file and closing the descriptor does not remove it, which leaves just
    // what a killed daemon would: a socket file nobody answers on.
    ASSERT_EQ(::bind(old, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ::close(old);
  }
  {
    live::listening_socket replaced(path, SOCK_SEQPACKET, std::nullopt);
    struct stat made {};
    ASSERT_EQ(::stat(path.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0660u);
    try {
      live::listening_socket second(path, SOCK_SEQPACKET, std::nullopt);
      ADD_FAILURE() << "a live socket was taken over";
    } catch (const std::runtime_error &error) {
      EXPECT_THAT(error.what(), HasSubstr("is held by a running daemon"));
    }
    EXPECT_TRUE(client(path, SOCK_SEQPACKET).connected()) << "the first still answers";
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "removed when it closes";
  // Replacing is for stale sockets; a plain file at the path makes the constructor throw instead.
  std::ofstream(path) << "not a socket";
  EXPECT_THROW(live::listening_socket(path, SOCK_SEQPACKET, std::nullopt), std::runtime_error);
  std::filesystem::remove_all(dir);
}

TEST(daemon_sockets_test, privilege_is_read_from_the_process_status) {
  // CAP_NET_ADMIN is capability 12, and 1 << 12 is 0x1000, so this process holds that one and no
  // other although its uid is not 0.
  const std::string root_like =
      "Name:\tx\nUid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000001000\n";
  const std::string without = "Name:\tx\nUid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000000000\n";
  // The capability's bit is set, but the status belongs to uid 1001 while the peer is uid 1000, so
  // it must not count.
  const std::string other_user = "Uid:\t1001\t1001\t1001\t1001\nCapEff:\t000001ffffffffff\n";
  struct privilege_case {
    const std::string *status;
    uid_t uid;
    bool holds;
  };
  const std::string gone;
  // Where there is no status to read, the uid alone decides: 0 holds the capability, 1000 does
  // not.
  const privilege_case cases[] = {
      {&root_like, 1000, true}, {&without, 1000, false}, {&other_user, 1000, false},
      {&gone, 1000, false},     {&gone, 0, true},
  };
  for (const privilege_case &c : cases) {
    SCOPED_TRACE(*c.status);
    EXPECT_EQ(holds_net_admin(*c.status, c.uid), c.holds);
  }
}

TEST(daemon_sockets_test, ctl_says_what_is_wrong_and_sends_nothing) {
  struct ctl_case {
    ctl_options options;
    int status;
    const char *told;
  };
  // Just a path; nothing here creates it. The first two cases fail on their words before a daemon
  // is looked for, which is why they give exit_bad_input and not exit_unreachable; the third is
  // well formed and gets further.
  std::string nowhere = socket_bed::temp_dir("nowhere");
  const ctl_case cases[] = {
      {{.words = {"add", "7", "10.0.0.300"}, .file = "", .runtime_dir = nowhere},
       exit_bad_input,
       "the command line:1: bad address '10.0.0.300'"},
      {{.words = {"add", "7"}, .file = "", .runtime_dir = nowhere},
       exit_bad_input,
       "ctl takes add|del ID RANGE... or -f FILE"},
      {{.words = {"add", "7", "10.0.0.1"}, .file = "", .runtime_dir = nowhere},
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

TEST(daemon_sockets_test, ctl_sends_each_group_in_as_few_datagrams_as_the_daemon_takes) {
  if (!this_process_holds_net_admin())
    GTEST_SKIP() << "ctl sends only from a process that holds CAP_NET_ADMIN";
  bed b(learning_rules);
  b.start();
  // The empty line ends the first group. Its 2 records travel alone, even though they could have
  // shared a datagram with later ones.
  std::string text = "add 2 10.0.0.1\nadd 2 10.0.0.2\n\n# a second group\n";
  std::size_t per_datagram = largest_control_datagram / record_size;
  // One record too many for a datagram, so this group takes 2: with the first group's that makes 3
  // datagrams and 2 + per_datagram + 1 records.
  for (std::size_t i = 0; i <= per_datagram; ++i)
    text += fmt::format("add 3 10.60.{}.{}\n", i / 256, i % 256);
  daemon_bed::temp_file file("ctl-lines.txt", text);
  ctl_options options{.words = {}, .file = file.path(), .runtime_dir = b.runtime_dir};
  std::ostringstream out, err;
  ASSERT_EQ(run_ctl(options, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), fmt::format("sent 3 datagrams of {} records to {}/control\n",
                                   per_datagram + 3, b.runtime_dir));
  for (int tries = 0; tries < 100; ++tries)
    if (line_of(status_of(b), "sockets")["control_datagrams"] == 3)
      break;
  std::vector<list_snapshot> lists = b.in_loop([] { return snapshot_lists(); });
  EXPECT_EQ(ranges_of(lists, 2).size(), 2u);
  EXPECT_EQ(ranges_of(lists, 3).size(), per_datagram + 1);
  EXPECT_EQ(b.stop(), "");
}

} // namespace

namespace {

TEST(daemon_sockets_test, a_daemon_whose_sockets_are_held_by_another_exits_1_with_nothing_bound) {
  daemon_bed::temp_file rules("held-rules.txt", learning_rules);
  std::string runtime = socket_bed::temp_dir("held");
  std::filesystem::create_directories(runtime);
  // Holds the events path alone; the control path is free, so the check below can tell whether a
  // failed start cleans up after itself.
  live::listening_socket running(runtime + "/" + events_socket_name, SOCK_SEQPACKET, std::nullopt);
  live::daemon_options options;
  options.rules = rules.path();
  options.runtime_dir = runtime;
  options.queues = {0};
  socket_bed::atomic_clock clock;
  bool bound = false;
  live::daemon_environment environment{
      .open_queue =
          [&bound](std::span<const std::uint16_t>) -> std::unique_ptr<live::packet_queue> {
        bound = true;
        return std::make_unique<socket_bed::posted_queue>();
      },
      .time = &clock,
      .missing_privilege = [] { return std::string(); },
      .tell_manager = {},
      .peer_privileged = {},
      .open_captures = {},
      .log = {},
  };
  std::ostringstream out, err;
  EXPECT_EQ(live::run_daemon(options, environment, out, err), 1);
  EXPECT_FALSE(bound);
  EXPECT_THAT(err.str(), HasSubstr(runtime + "/events is held by a running daemon"));
  EXPECT_THAT(err.str(), HasSubstr("nothing bound"));
  EXPECT_FALSE(std::filesystem::exists(runtime + "/control")) << "the sockets made are removed";
  // This file belongs to the other holder, and cleaning up must not take it along.
  EXPECT_TRUE(std::filesystem::exists(runtime + "/events"));
  EXPECT_EQ(host::leftovers(), "");
  std::filesystem::remove_all(runtime);
}

} // namespace
