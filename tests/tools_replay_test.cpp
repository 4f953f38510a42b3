// `veskorin replay`: captures written here with libpcap's own writer go
// through rule sets in the hosted module; the notification stream is
// checked datagram by datagram and record by record, with the counters,
// the lists and the capture statistics.
#include "kernel/host.hpp"
#include "tools/replay.hpp"

#include "tools/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pcap/pcap.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Addresses are plain integers with the first octet in the highest byte, the form in which entries
// carry `low` and `high`.
constexpr u32 A1 = 0x0a000001; // 10.0.0.1
constexpr u32 A2 = 0x0a000002;
constexpr u32 A3 = 0x0a000003;
constexpr u32 A4 = 0x0a000004;
constexpr u32 A5 = 0x0a000005;
// The destination of every packet that udp() builds; rules here look at the source, so it never
// shows up in a list.
constexpr u32 SERVER = 0x0a000009;
constexpr u8 UDP = 17;
constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86dd;

// `payload` counts the bytes after the 20-byte IPv4 header, so the default gives a packet of 28
// bytes, the figure behind the byte counters checked below.
bytes udp(u32 src, std::size_t payload = 8) {
  return host::ipv4_packet(src, SERVER, UDP, payload);
}

// An IPv4 header of 16 bytes: malformed.
bytes short_header() {
  bytes packet = udp(A3);
  packet[0] = 0x44;
  return packet;
}

// Only the version nibble is set. It matters for raw captures, where no link header names the
// protocol and the first byte is all there is to tell IPv6 from IPv4.
bytes ipv6_header() {
  bytes packet(40, 0);
  packet[0] = 0x60;
  return packet;
}

// High byte first, the order of link-layer headers; put32le below is the opposite and serves the
// pcapng blocks.
void put16(bytes &out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// `head` is taken by value, so the caller's header stays as it was.
bytes joined(bytes head, const bytes &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Each tag puts its own type and two bytes of tag data before the type of the payload. Without
// tags the header is 14 bytes; with {0x88a8, 0x8100} it is 12 + 4 + 4 + 2 = 22.
bytes ethernet(std::uint16_t type, const bytes &payload, std::vector<std::uint16_t> tags = {}) {
  bytes frame{0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  for (std::uint16_t tag : tags) {
    put16(frame, tag);
    put16(frame, 0x0064); // priority 0, VLAN 100
  }
  put16(frame, type);
  return joined(frame, payload);
}

// A VLAN tag in front of the payload, as Linux cooked captures carry one.
bytes vlan_tagged(std::uint16_t type, const bytes &payload) {
  // The tag data comes first and the inner type after it. The type that announces the tag, 0x8100,
  // is not here: the caller gives it to linux_cooked as the protocol.
  bytes tag{0x00, 0x64};
  put16(tag, type);
  return joined(tag, payload);
}

bytes linux_cooked(std::uint16_t type, const bytes &payload) {
  // 14 bytes and then the protocol make the 16-byte header of the first cooked format.
  bytes frame{0, 0, 0, 1, 0, 6, 0x02, 0, 0, 0, 0, 0x01, 0, 0};
  put16(frame, type);
  return joined(frame, payload);
}

bytes linux_cooked_v2(std::uint16_t type, const bytes &payload) {
  bytes frame;
  // The second cooked format moves the protocol to the front; with the 18 bytes after it the
  // header is 20 long.
  put16(frame, type);
  bytes rest{0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 0x02, 0, 0, 0, 0, 0x01, 0, 0};
  return joined(joined(frame, rest), payload);
}

// BSD loopback: the address family first, in either byte order.
bytes loopback(std::uint16_t type, const bytes &payload, bool big_endian) {
  // 2 is the family of IPv4 on all systems; IPv6 has several values among the BSDs, and 24 is one
  // of them. Any type other than IPv4 gets 24.
  std::uint8_t family = type == ETHERTYPE_IPV4 ? 2 : 24;
  bytes header = big_endian ? bytes{0, 0, 0, family} : bytes{family, 0, 0, 0};
  return joined(header, payload);
}

// A capture written with libpcap's own writer; closed on destruction.
class capture_writer {
public:
  // The dead handle only carries the link type and the snapshot length for the file header. It is
  // opened first because the dumper is made from it, which relies on dead_ being declared before
  // dumper_.
  capture_writer(const std::string &path, int link_type)
      : dead_(pcap_open_dead(link_type, 65535)), dumper_(pcap_dump_open(dead_, path.c_str())) {}
  ~capture_writer() {
    // Closing the dumper writes out what is still buffered. Until then the file may be incomplete,
    // so a writer has to be destroyed before its capture is replayed.
    pcap_dump_close(dumper_);
    pcap_close(dead_);
  }
  // A copy would close the same two handles a second time.
  capture_writer(const capture_writer &) = delete;
  capture_writer &operator=(const capture_writer &) = delete;

  // A frame `milliseconds` after the capture's start; `wire_length` as the
  // frame had on the wire when it was cut short.
  void add(std::int64_t milliseconds, const bytes &frame, std::size_t wire_length = 0) {
    add_micros(milliseconds * 1000, frame, wire_length);
  }

  void add_micros(std::int64_t after_start, const bytes &frame, std::size_t wire_length = 0) {
    // pcap stamps are absolute, so the offset is added to a fixed start and then split into
    // seconds and microseconds. An offset of 2'009'500 becomes 1'700'000'002 s and 9'500 us.
    std::int64_t micros = start_micros + after_start;
    pcap_pkthdr header{};
    header.ts.tv_sec = micros / 1'000'000;
    header.ts.tv_usec = micros % 1'000'000;
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    // The default of 0 loses to the frame's own size, which marks the frame as whole; a larger
    // `wire_length` makes it one that was cut short.
    header.len = static_cast<bpf_u_int32>(std::max(frame.size(), wire_length));
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &header, frame.data());
  }

private:
  // 1'700'000'000 s is 2023-11-14T22:13:20Z, which the JSON test expects as `start_utc`; changing
  // it breaks that test.
  static constexpr std::int64_t start_micros = 1'700'000'000'000'000;
  pcap_t *dead_;
  pcap_dumper_t *dumper_;
};

std::string temp_path(const std::string &name) {
  // The prefix keeps these files apart from others in the shared temporary directory. Within this
  // program, a name used twice overwrites the earlier file.
  return testing::TempDir() + "tools_replay_" + name;
}

// A notification or control datagram as heard: its tick and its records as
// control lines (the expiry word is the module's to fill).
struct heard {
  std::uint64_t tick;
  std::vector<std::string> records;
  friend bool operator==(const heard &, const heard &) = default;
  // Lets a failed comparison print the ticks and records in readable form.
  friend std::ostream &operator<<(std::ostream &out, const heard &h) {
    out << "tick " << h.tick << ":";
    for (const std::string &r : h.records)
      out << " [" << r << "]";
    return out;
  }
};

heard heard_at(std::uint64_t tick, std::span<const record> records) {
  heard h{tick, {}};
  for (const record &r : records)
    h.records.push_back(format_control_line(r));
  return h;
}

// Stands in for the text and JSON reporters and keeps each event in the order in which the replay
// reports it, for the test to compare afterwards.
class recorder final : public reporter {
public:
  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    control.push_back(heard_at(tick, records));
  }
  void notification(std::uint64_t tick, std::span<const record> records) override {
    notifications.push_back(heard_at(tick, records));
    // Checked for each notification in each test that uses the recorder: an add names one address,
    // since it comes from one packet, and a delete has a zero expiry. The text kept in `heard`
    // leaves the expiry out, so this is the place where it is seen.
    for (const record &r : records)
      if (r.op == VESKORIN_OP_ADD)
        EXPECT_EQ(r.low, r.high);
      else
        EXPECT_EQ(r.expiry, 0u);
  }
  void kernel_log(std::uint64_t tick, std::string_view line) override {
    log.push_back(std::to_string(tick) + ": " + std::string(line));
  }
  void summary(const replay_summary &s) override {
    // The lists inside the summary are a callback, so they are copied out during this call; tests
    // read `lists` and leave `summary_.lists` alone.
    summary_ = s;
    lists = copy_lists(s);
  }

  std::vector<heard> control;
  std::vector<heard> notifications;
  std::vector<std::string> log;
  replay_summary summary_;
  std::vector<list_snapshot> lists; // read while the summary was written
};

struct replay_run {
  replay_result result;
  recorder heard;
};

// Parses the inputs and calls replay() directly, without the command's own checks or exit status.
// With an empty `control_lines` nothing is sent to the module, and with `drain` false the replay
// ends with its last packet or datagram.
replay_run run_replay_of(const std::string &rule_lines, const std::vector<std::string> &captures,
                         const std::string &control_lines = "", bool drain = false) {
  replay_run run;
  replay_request request;
  diagnostics errors;
  std::istringstream rules("*filter\n" + rule_lines + "COMMIT\n");
  request.rules_path = "rules";
  request.rules = parse_rules("rules", rules, errors);
  std::istringstream control(control_lines);
  // Lines that share a time become one group and are sent as one datagram.
  request.control =
      group_by_time(parse_control("control", control, control_times::allowed, errors));
  // A mistake in a test's own rules or control lines shows up here rather than as a puzzling
  // result further on.
  EXPECT_EQ(errors, diagnostics{});
  for (const std::string &path : captures)
    request.captures.push_back(std::make_unique<capture_file>(path));
  request.drain = drain;
  run.result = replay(request, run.heard);
  return run;
}

// Learns each UDP source into list 1 for 5 s, which is 500 ticks; the expiry times worked out in
// the tests start from that number.
const char *learn_udp = "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 5\n";

// One row of the table below: `frame` puts the header that belongs to `link_type` in front of a
// payload.
struct link_case {
  const char *name;
  int link_type;
  std::function<bytes(std::uint16_t ethertype, const bytes &payload)> frame;
  // False for DLT_IPV4 alone, where the link type itself promises IPv4; the IPv6 frame and its
  // count are then left out.
  bool carries_other = true; // can a frame of this type carry something but IPv4
};

class link_types : public testing::TestWithParam<link_case> {};

TEST_P(link_types, find_the_ipv4_packet_and_skip_the_rest) {
  const link_case &link = GetParam();
  std::string path = temp_path(std::string(link.name) + ".pcap");
  {
    // Scoped so that the destructor finishes the file before it is read.
    capture_writer capture(path, link.link_type);
    capture.add(0, link.frame(ETHERTYPE_IPV4, udp(A1)));
    if (link.carries_other)
      capture.add(100, link.frame(ETHERTYPE_IPV6, ipv6_header()));
    capture.add(200, link.frame(ETHERTYPE_IPV4, short_header()));
    capture.add(500, link.frame(ETHERTYPE_IPV4, udp(A2)));
  }
  // Draining lets the replay run on past the last packet at tick 50, until the deletions have been
  // sent as well.
  replay_run run = run_replay_of(learn_udp, {path}, "", true);
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed)
      << testing::PrintToString(run.result.messages);
  // Entries learned at ticks 0 and 50 expire at 500 and 550. The sweep at 1000 removes both, and
  // the datagram leaves at 1100.
  EXPECT_EQ(run.heard.notifications,
            (std::vector<heard>{{100, {"add 1 10.0.0.1", "add 1 10.0.0.2"}},
                                {1100, {"del 1 10.0.0.1", "del 1 10.0.0.2"}}}));

  const replay_summary &summary = run.heard.summary_;
  ASSERT_EQ(summary.captures.size(), 1u);
  EXPECT_EQ(summary.captures[0].frames, link.carries_other ? 4u : 3u);
  EXPECT_EQ(summary.captures[0].ipv4, 2u);
  EXPECT_EQ(summary.captures[0].other, link.carries_other ? 1u : 0u);
  EXPECT_EQ(summary.captures[0].malformed, 1u);
  ASSERT_EQ(summary.rules.size(), 1u);
  EXPECT_EQ(summary.rules[0].counters.packets, 2u);
  // Two packets of 20 + 8 bytes. The malformed packet and the IPv6 frame never reach the rule.
  EXPECT_EQ(summary.rules[0].counters.bytes, 2u * 28);
  EXPECT_EQ(summary.accepted, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, link_types,
    testing::Values(
        link_case{"ethernet", DLT_EN10MB, [](auto type, auto &p) { return ethernet(type, p); }},
        link_case{"vlan", DLT_EN10MB,
                  [](auto type, auto &p) { return ethernet(type, p, {0x8100}); }},
        link_case{"qinq", DLT_EN10MB,
                  [](auto type, auto &p) {
                    return ethernet(type, p, {0x88a8, 0x8100});
                  }},
        link_case{"sll", DLT_LINUX_SLL, linux_cooked},
        link_case{"sll_vlan", DLT_LINUX_SLL,
                  [](auto type, auto &p) { return linux_cooked(0x8100, vlan_tagged(type, p)); }},
        link_case{"sll2", DLT_LINUX_SLL2, linux_cooked_v2},
        link_case{"raw", DLT_RAW, [](auto, auto &p) { return p; }},
        link_case{"ipv4", DLT_IPV4, [](auto, auto &p) { return p; }, false},
        link_case{"null_little", DLT_NULL,
                  [](auto type, auto &p) { return loopback(type, p, false); }},
        link_case{"null_big", DLT_NULL, [](auto type, auto &p) { return loopback(type, p, true); }},
        link_case{"loop", DLT_LOOP, [](auto type, auto &p) { return loopback(type, p, true); }}),
    [](const testing::TestParamInfo<link_case> &info) { return std::string(info.param.name); });

// One capture: `frames` at their milliseconds, all Ethernet.
std::string ethernet_capture(const std::string &name,
                             const std::vector<std::pair<std::int64_t, bytes>> &packets) {
  // The writer is destroyed on return, so the caller gets the path of a finished file. An empty
  // `packets` gives a capture with a file header and no frames.
  std::string path = temp_path(name + ".pcap");
  capture_writer capture(path, DLT_EN10MB);
  for (const auto &[at, packet] : packets)
    capture.add(at, ethernet(ETHERTYPE_IPV4, packet));
  return path;
}

TEST(replay_clock_test, learns_renews_and_expires_on_the_captures_clock) {
  std::string path =
      ethernet_capture("clock", {{0, udp(A1)}, {1000, udp(A2)}, {3000, udp(A1)}, {3500, udp(A3)}});

  // Without --drain the replay ends with the last packet, at 3.5 s: the
  // entries stand queued with their time left, and the record for
  // 10.0.0.3 still waits for its datagram.
  replay_run stopped = run_replay_of(learn_udp, {path});
  ASSERT_EQ(stopped.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(stopped.heard.notifications,
            (std::vector<heard>{{100, {"add 1 10.0.0.1"}}, {200, {"add 1 10.0.0.2"}}}));
  const replay_summary &end = stopped.heard.summary_;
  EXPECT_EQ(end.end_tick, 350u);
  EXPECT_TRUE(end.notification_pending);
  ASSERT_EQ(stopped.heard.lists.size(), 1u);
  const list_snapshot &list = stopped.heard.lists[0];
  EXPECT_EQ(list.id, 1u);
  EXPECT_EQ(list.count, 4u); // the rule and three entries
  ASSERT_EQ(list.entries.size(), 3u);
  EXPECT_EQ(list.entries[0].low, A1);
  EXPECT_TRUE(list.entries[0].dynamic);
  EXPECT_EQ(list.entries[0].ticks_left, 450); // renewed at 3 s
  EXPECT_EQ(list.entries[1].ticks_left, 250);
  EXPECT_EQ(list.entries[2].ticks_left, 500);

  // With --drain the sweep at 10 s removes them in the order of their last
  // renewal, and one datagram a second later says so.
  replay_run drained = run_replay_of(learn_udp, {path}, "", true);
  ASSERT_EQ(drained.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(drained.heard.notifications,
            (std::vector<heard>{{100, {"add 1 10.0.0.1"}},
                                {200, {"add 1 10.0.0.2"}},
                                {450, {"add 1 10.0.0.3"}},
                                {1100, {"del 1 10.0.0.2", "del 1 10.0.0.1", "del 1 10.0.0.3"}}}));
  EXPECT_EQ(drained.heard.summary_.end_tick, 1100u);
  EXPECT_FALSE(drained.heard.summary_.notification_pending);
  ASSERT_EQ(drained.heard.lists.size(), 1u);
  // What is left of the count is the reference that the rule itself holds.
  EXPECT_EQ(drained.heard.lists[0].count, 1u);
  EXPECT_TRUE(drained.heard.lists[0].entries.empty());
}

TEST(replay_clock_test, runs_the_timers_due_before_a_packet_and_crosses_the_wrap) {
  // The tick counter wraps 300 s after the start. At 310 s the sweep runs
  // first and removes 10.0.0.1, which expired at 303 s; the packet then
  // learns it anew, and both records share the next datagram.
  std::string path =
      ethernet_capture("wrap", {{0, udp(A5)}, {298'000, udp(A1)}, {310'000, udp(A1)}});
  replay_run run = run_replay_of(learn_udp, {path}, "", true);
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(run.heard.notifications,
            (std::vector<heard>{{100, {"add 1 10.0.0.5"}},
                                {1100, {"del 1 10.0.0.5"}},
                                {29900, {"add 1 10.0.0.1"}},
                                {31100, {"del 1 10.0.0.1", "add 1 10.0.0.1"}},
                                {32100, {"del 1 10.0.0.1"}}}));
}

TEST(replay_control_test, sends_each_datagram_at_its_time_before_the_packets_of_that_tick) {
  std::string path = ethernet_capture(
      "control", {{500, udp(A1)}, {900, udp(A2)}, {1000, udp(A1)}, {1000, udp(A2)}});
  // The rule drops sources found in list 2, and only control datagrams fill that list. The untimed
  // line is sent at tick 0, ahead of the first packet; the two lines marked @1 share one datagram.
  replay_run run = run_replay_of("-A INPUT -m veskorin --src-id 2 -j DROP\n", {path},
                                 "@1 del 2 10.0.0.1\n"
                                 "add 2 10.0.0.1\n"
                                 "@1 add 2 10.0.0.2\n"
                                 "@2 del 2 10.9.9.9\n");
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  // Time starts at the first packet, so @1 is 1.5 s into the capture.
  EXPECT_EQ(run.heard.control, (std::vector<heard>{{0, {"add 2 10.0.0.1"}},
                                                   {100, {"del 2 10.0.0.1", "add 2 10.0.0.2"}},
                                                   {200, {"del 2 10.9.9.9"}}}));
  // Deleting a range that the list does not hold makes the module log a line at the tick of the
  // datagram, and the replay goes on.
  EXPECT_EQ(run.heard.log, std::vector<std::string>{"200: veskorin: lookup_exact failed"});
  EXPECT_TRUE(run.heard.notifications.empty());
  const replay_summary &summary = run.heard.summary_;
  EXPECT_EQ(summary.rules[0].counters.packets, 2u); // 10.0.0.1 at 0 s, 10.0.0.2 at 1 s
  EXPECT_EQ(summary.dropped, 2u);
  EXPECT_EQ(summary.accepted, 2u);
  const std::vector<list_snapshot> &lists = run.heard.lists;
  ASSERT_EQ(lists.size(), 1u);
  // One reference for the rule and one for the entry that is left, 10.0.0.2.
  EXPECT_EQ(lists[0].count, 2u);
  ASSERT_EQ(lists[0].entries.size(), 1u);
  EXPECT_EQ(lists[0].entries[0].low, A2);
  // Entries added by control datagrams are static, so they have no time left to report.
  EXPECT_FALSE(lists[0].entries[0].dynamic);
  EXPECT_FALSE(lists[0].entries[0].ticks_left);
}

TEST(replay_captures_test, merges_several_captures_by_timestamp) {
  std::string first = ethernet_capture("merge_first", {{0, udp(A1)}, {200, udp(A3)}});
  std::string second = ethernet_capture("merge_second", {{100, udp(A2)}, {200, udp(A4)}});
  // The paths are given in the reverse of their time order, so an order by file would differ from
  // one by timestamp. The packets fall at ticks 0, 10, 20 and 20, within one datagram's wait.
  replay_run run = run_replay_of(learn_udp, {second, first}, "", true);
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  // At 0.2 s both files hold a packet: the file named first goes first.
  EXPECT_EQ(run.heard.notifications,
            (std::vector<heard>{
                {100, {"add 1 10.0.0.1", "add 1 10.0.0.2", "add 1 10.0.0.4", "add 1 10.0.0.3"}},
                {1100, {"del 1 10.0.0.1", "del 1 10.0.0.2", "del 1 10.0.0.4", "del 1 10.0.0.3"}}}));
  ASSERT_EQ(run.heard.summary_.captures.size(), 2u);
  // The summary keeps the order in which the captures were named, not the order in which their
  // packets came.
  EXPECT_EQ(run.heard.summary_.captures[0].path, second);
  EXPECT_EQ(run.heard.summary_.captures[0].ipv4, 2u);
}

TEST(replay_captures_test, counts_each_packet_at_its_ipv4_length) {
  std::string path = temp_path("lengths.pcap");
  {
    capture_writer capture(path, DLT_EN10MB);
    // Ethernet pads short frames, so the 26 zero bytes at the end belong to the link and must not
    // be counted as part of the packet.
    bytes padded = ethernet(ETHERTYPE_IPV4, udp(A1, 0)); // 20 bytes in a 60-byte frame
    padded.resize(60, 0);
    capture.add(0, padded);
    bytes big = ethernet(ETHERTYPE_IPV4, udp(A2, 480)); // 500 bytes, 40 of them captured
    // The captured part is cut to 54 bytes while 514 is given as the length on the wire. The
    // packet is still valid and counts with its full 500 bytes.
    big.resize(14 + 40);
    capture.add(10, big, 14 + 500);
    // The header says 100 bytes, but the frame holds only 90 after the Ethernet header and no
    // longer wire length is given, so the packet counts as malformed and is not replayed.
    bytes lying = ethernet(ETHERTYPE_IPV4, udp(A3, 80)); // claims more than the wire held
    lying.resize(14 + 90);
    capture.add(20, lying);
  }
  replay_run run = run_replay_of(learn_udp, {path});
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(run.heard.summary_.rules[0].counters.bytes, 20u + 500);
  EXPECT_EQ(run.heard.summary_.captures[0].ipv4, 2u);
  EXPECT_EQ(run.heard.summary_.captures[0].malformed, 1u);
}

// The command as a user runs it: files in, text or JSON out, exit status.
struct command_run {
  int status;
  std::string out;
  std::string err;
};

// Calls the command's entry point with string streams in place of standard output and error, so a
// test can check both texts and the status.
command_run run_command(const replay_options &options) {
  std::ostringstream out, err;
  int status = run_replay(options, out, err);
  return {status, out.str(), err.str()};
}

std::string write_file(const std::string &name, const std::string &text) {
  std::string path = temp_path(name);
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // its path is returned.
  std::ofstream(path) << text;
  return path;
}

TEST(replay_command_test, keeps_what_came_before_a_damaged_capture_and_says_where_it_broke) {
  std::string path = ethernet_capture("truncated", {{0, udp(A1)}, {100, udp(A2)}, {200, udp(A3)}});
  // Ten bytes off the end leave the third frame incomplete and the first two whole.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
  replay_options options;
  options.rules = write_file("truncated.rules", std::string("*filter\n") + learn_udp + "COMMIT\n");
  options.captures = {path};
  options.drain = true;
  command_run run = run_command(options);
  EXPECT_EQ(run.status, exit_damaged);
  // Damage does not stop the reporting: both whole packets were learned, and the drain still sends
  // their datagram at tick 100.
  EXPECT_NE(run.out.find("tick 100 (1.00 s): notification 1, 2 records\n"
                         "  add list 1 10.0.0.1 expiry "),
            std::string::npos)
      << run.out;
  // The broken third frame is not counted. The damage is told twice, in the summary here and at
  // the start of the error output below.
  EXPECT_NE(run.out.find(": 2 frames: 2 IPv4, 0 not IPv4, 0 malformed\n  damaged: " + path +
                         ": packet 3: "),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.err.starts_with(path + ": packet 3: truncated dump file")) << run.err;
}

TEST(replay_command_test, refuses_bad_input_before_replaying_anything) {
  replay_options options;
  options.rules =
      write_file("bad.rules", "*filter\n-A INPUT -j VESKORIN --id 1 --dir sideways\nCOMMIT\n");
  options.control = write_file("bad.control", "add 1 10.0.0.1/24\nadd 1 10.0.0.256\n");
  options.captures = {temp_path("missing.pcap")};
  command_run run = run_command(options);
  EXPECT_EQ(run.status, exit_bad_input);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, options.rules + ":2: --dir takes src, dst or a number, not 'sideways'\n" +
                         options.control + ":2: bad address '10.0.0.256'\n" + options.captures[0] +
                         ": cannot be opened: No such file or directory\nnothing replayed\n");

  // The files are now valid and the capture merely has no frames, which leaves the chain as the
  // only thing to refuse.
  options.rules = write_file("good.rules", "*filter\nCOMMIT\n");
  options.control = "";
  options.captures = {ethernet_capture("empty", {})};
  options.chain = "seen";
  run = run_command(options);
  EXPECT_EQ(run.status, exit_bad_input);
  EXPECT_EQ(run.err,
            "--chain takes a chain that packets enter, INPUT, FORWARD or OUTPUT, not 'seen'\n"
            "nothing replayed\n");
}

TEST(replay_command_test, reports_a_rule_the_packet_filter_refuses_and_replays_nothing) {
  replay_options options;
  options.rules = write_file("loop.rules", "*filter\n:a - [0:0]\n:b - [0:0]\n-A INPUT -j a\n"
                                           "-A a -j b\n-A b -j a\nCOMMIT\n");
  options.captures = {ethernet_capture("loop", {{0, udp(A1)}})};
  command_run run = run_command(options);
  EXPECT_EQ(run.status, exit_bad_input); // not an internal error: unloading left nothing behind
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, options.rules +
                         ":6: the packet filter refused the rule (error -40: the jumps between "
                         "chains would form a loop or nest deeper than 64 jumps)\nnothing "
                         "replayed\n");
}

TEST(replay_command_test, writes_json_lines_that_parse_back) {
  std::string path = ethernet_capture("json", {{0, udp(A1)}, {3000, udp(A1)}});
  replay_options options;
  options.rules =
      write_file("json.rules", std::string("*filter\n:INPUT DROP [0:0]\n") + learn_udp +
                                   "-A INPUT -m veskorin --src-id 2 -j ACCEPT\nCOMMIT\n");
  options.control = write_file("json.control", "add 2 192.0.2.0/24\n");
  options.captures = {path};
  options.format = "json";
  command_run run = run_command(options);
  ASSERT_EQ(run.status, exit_ok) << run.err;

  std::vector<nlohmann::json> objects;
  std::istringstream lines(run.out);
  // Each line is parsed by itself: an object spread over two lines, or stray text between objects,
  // would throw.
  for (std::string line; std::getline(lines, line);)
    objects.push_back(nlohmann::json::parse(line));
  std::vector<std::string> types;
  for (const nlohmann::json &object : objects)
    types.push_back(object.at("type"));
  // This order fixes the indexes used below. There is one notification only, as the second packet
  // renews an entry and adds no record, and one policy for each of the three built-in chains.
  EXPECT_EQ(types, (std::vector<std::string>{"control", "notification", "capture", "rule", "rule",
                                             "policy", "policy", "policy", "list", "list", "end"}));
  ASSERT_EQ(objects.size(), types.size());

  // The /24 of the control file arrives as the first and last address of its range.
  EXPECT_EQ(objects[0].at("records").at(0).at("low"), "192.0.2.0");
  EXPECT_EQ(objects[0].at("records").at(0).at("high"), "192.0.2.255");
  const nlohmann::json &added = objects[1];
  EXPECT_EQ(added.at("index"), 1);
  EXPECT_EQ(added.at("tick"), 100);
  EXPECT_EQ(added.at("seconds"), 1.0);
  ASSERT_EQ(added.at("records").size(), 1u);
  EXPECT_EQ(added.at("records")[0].at("op"), "add");
  EXPECT_EQ(added.at("records")[0].at("list"), 1);
  EXPECT_EQ(added.at("records")[0].at("low"), "10.0.0.1");
  EXPECT_EQ(added.at("records")[0].at("high"), "10.0.0.1");
  EXPECT_TRUE(added.at("records")[0].at("expiry").is_number_unsigned());

  EXPECT_EQ(objects[2].at("frames"), 2);
  EXPECT_EQ(objects[2].at("damage"), nullptr);
  EXPECT_EQ(objects[3].at("line"), 3);
  EXPECT_EQ(objects[3].at("chain"), "INPUT");
  EXPECT_EQ(objects[3].at("packets"), 2);
  // Two packets of 28 bytes.
  EXPECT_EQ(objects[3].at("bytes"), 56);
  EXPECT_EQ(objects[5].at("policy"), "DROP");
  // The learning rule does not decide a packet's fate: both packets were counted there and are
  // counted again by the policy.
  EXPECT_EQ(objects[5].at("packets"), 2);

  const nlohmann::json &learned = objects[8];
  EXPECT_EQ(learned.at("list"), 1);
  EXPECT_EQ(learned.at("count"), 2);
  // The packet at tick 300 renewed the entry until 800 and also ended the replay, so the full 500
  // ticks are left.
  EXPECT_EQ(learned.at("entries"), nlohmann::json::parse(R"([{"low":"10.0.0.1","high":"10.0.0.1",
      "dynamic":true,"ticks_left":500,"seconds_left":5.0}])"));
  EXPECT_EQ(objects[9].at("entries")[0].at("dynamic"), false);
  EXPECT_EQ(objects[9].at("entries")[0].at("ticks_left"), nullptr);
  // Compared as a whole object, so a key added to or missing from the end object fails here.
  // Nothing is pending, since the only add left at tick 100.
  EXPECT_EQ(objects[10],
            nlohmann::json::parse(R"({"type":"end","tick":300,"seconds":3.0,"chain":"INPUT",
      "packets":2,"accepted":0,"dropped":2,"damaged":false,"notification_pending":false,
      "start_utc":"2023-11-14T22:13:20.000000000Z","start_epoch":1700000000.0})"));
}

// The summary's lists reach the output as the module hands them out: an
// empty list and one of two entries, in either format, end as the whole
// objects would.
TEST(replay_report_test, lists_are_written_entry_by_entry) {
  replay_summary summary;
  summary.chain = "INPUT";
  // The callback plays the part of the module: it announces a list with its entry count, then
  // hands over that many entries.
  summary.lists = [](list_visitor &visitor) {
    visitor.list(1, 1, 0);
    visitor.list(3, 4, 2);
    visitor.entry({.low = 0x0a000001, .high = 0x0a0000ff, .dynamic = false, .ticks_left = {}});
    // A negative time left marks an entry that has expired but has not been swept yet.
    visitor.entry({.low = 0x0a000105, .high = 0x0a000105, .dynamic = true, .ticks_left = -50});
  };
  struct format_case {
    std::unique_ptr<reporter> (*make)(std::ostream &);
    std::string lists;
  };
  const format_case cases[] = {
      {json_reporter,
       R"({"type":"list","list":1,"count":1,"entries":[]})"
       "\n"
       R"({"type":"list","list":3,"count":4,"entries":[{"low":"10.0.0.1","high":"10.0.0.255",)"
       R"("dynamic":false,"ticks_left":null,"seconds_left":null},{"low":"10.0.1.5",)"
       R"("high":"10.0.1.5","dynamic":true,"ticks_left":-50,"seconds_left":-0.5}]})"
       "\n"},
      {text_reporter, "\nlists\n"
                      "  list 1: 1 reference, 0 entries\n"
                      "  list 3: 4 references, 2 entries\n"
                      "    10.0.0.1-10.0.0.255              static\n"
                      "    10.0.1.5                         dynamic, expired 0.50 s ago, awaiting "
                      "the sweep\n"},
  };
  for (const format_case &c : cases) {
    std::ostringstream out;
    // The temporary reporter lives until the end of the statement, so it is gone before the stream
    // is read and anything it writes on destruction is included.
    c.make(out)->summary(summary);
    EXPECT_NE(out.str().find(c.lists), std::string::npos) << out.str();
  }
}

// Hostile and careless input: every case ends with a clear message and the
// exit status it names, never a crash, a hang or a silent verdict.

TEST(replay_control_test, a_datagram_goes_before_the_packets_of_the_tick_it_falls_in) {
  std::string path = temp_path("same_tick.pcap");
  {
    capture_writer capture(path, DLT_EN10MB);
    capture.add(0, ethernet(ETHERTYPE_IPV4, udp(A2)));
    // 2.0095 s and the datagram's 2.009 s both round down to tick 200. The packet can only be
    // dropped if the datagram that lists its source is handled first within that tick.
    capture.add_micros(2'009'500, ethernet(ETHERTYPE_IPV4, udp(A1))); // tick 200
  }
  replay_run run =
      run_replay_of("-A INPUT -m veskorin --src-id 2 -j DROP\n", {path}, "@2.009 add 2 10.0.0.1\n");
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(run.heard.control, (std::vector<heard>{{200, {"add 2 10.0.0.1"}}}));
  EXPECT_EQ(run.heard.summary_.dropped, 1u);
}

// Time moves from timer to timer: draining an entry that lives for most of
// a year runs each sweep on the way (one every 10 s) and skips the ticks
// between them.
TEST(replay_clock_test, drains_an_entry_with_a_timeout_of_months) {
  std::string path = ethernet_capture("long_timeout", {{0, udp(A1)}});
  replay_run run =
      run_replay_of("-A INPUT -p udp -j VESKORIN --id 1 --timeout 20000000\n", {path}, "", true);
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  // 20'000'000 s are 2'000'000'000 ticks, so the entry expires exactly at a sweep. That sweep
  // leaves it, the next one 1000 ticks later removes it, and the datagram follows after another
  // 100.
  EXPECT_EQ(run.heard.notifications,
            (std::vector<heard>{{100, {"add 1 10.0.0.1"}}, {2'000'001'100, {"del 1 10.0.0.1"}}}));
  EXPECT_TRUE(run.heard.lists[0].entries.empty());
}

// The LL suffix makes the product 64 bits wide; 31'536'000'000 does not fit in 32.
constexpr std::int64_t ms_per_year = 365LL * 24 * 3600 * 1000;

TEST(replay_command_test, refuses_a_capture_that_takes_the_replay_past_its_longest_span) {
  std::string path = ethernet_capture(
      "gap",
      {{0, udp(A1)}, {1000, udp(A2)}, {11 * ms_per_year, udp(A3)}, {12 * ms_per_year, udp(A4)}});
  replay_options options;
  options.rules = write_file("gap.rules", std::string("*filter\n") + learn_udp + "COMMIT\n");
  options.captures = {path};
  command_run run = run_command(options);
  EXPECT_EQ(run.status, exit_bad_input);
  EXPECT_EQ(run.out, "");
  // The gap is 11 years less the second packet's 1 s: 346'896'000 - 1. The limit of 315'360'000 s
  // is ten years of 365 days.
  std::string gap = path + ": packet 3: a gap of 346895999.000000000 s after the frame before it "
                           "takes the replay past its longest span, 315360000 s";
  EXPECT_EQ(run.err, gap + "\nnothing replayed\n");

  // Read once, as standard input is, the same frame breaks the capture
  // there, after what came before it was replayed.
  replay_run once = run_replay_of(learn_udp, {path});
  EXPECT_EQ(once.result.outcome, replay_outcome::damaged);
  EXPECT_EQ(once.result.messages, diagnostics{gap});
  ASSERT_EQ(once.heard.summary_.captures.size(), 1u);
  EXPECT_EQ(once.heard.summary_.captures[0].frames, 2u);
  EXPECT_EQ(once.heard.summary_.captures[0].ipv4, 2u);
  // The clock stays at the second packet, 1 s, and does not jump to the frame that was refused.
  EXPECT_EQ(once.heard.summary_.end_tick, 100u);
}

TEST(replay_command_test, warns_of_each_step_back_of_a_captures_clock_and_counts_them) {
  std::string path = ethernet_capture(
      "back",
      {{0, udp(A1)}, {5000, udp(A2)}, {4000, udp(A3)}, {3'605'000, udp(A4)}, {5000, udp(A5)}});
  replay_options options;
  options.rules = write_file("back.rules", std::string("*filter\n") + learn_udp + "COMMIT\n");
  options.captures = {path};
  options.format = "json";
  command_run run = run_command(options);
  // A step back is only warned of; the packets are replayed and the status stays that of success.
  EXPECT_EQ(run.status, exit_ok);
  std::string first = path + ": packet 3: the capture's clock steps back 1.000000000 s; the "
                             "replay holds its own clock";
  std::string second = path + ": packet 5: the capture's clock steps back 3600.000000000 s; the "
                              "replay holds its own clock";
  EXPECT_EQ(run.err, first + "\n" + second + "\n");

  std::vector<nlohmann::json> warnings;
  nlohmann::json capture;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json object = nlohmann::json::parse(line);
    if (object["type"] == "warning")
      warnings.push_back(object);
    if (object["type"] == "capture")
      capture = object;
  }
  ASSERT_EQ(warnings.size(), 2u);
  // The clock stands at 500 while the capture goes back to 4 s, then follows its stamps again once
  // they pass that point. 3605 s is therefore tick 360500, not 100 ticks more for the second lost
  // on the way.
  EXPECT_EQ(warnings[0]["tick"], 500);
  EXPECT_EQ(warnings[0]["message"], first);
  EXPECT_EQ(warnings[1]["tick"], 360500);
  EXPECT_EQ(warnings[1]["message"], second);
  EXPECT_EQ(capture["steps_back"], 2);
}

// A classic pcap file written here without libpcap: a header of the given
// magic and then the raw bytes that follow it.
std::string file_of(const std::string &name, const bytes &contents) {
  std::string path = temp_path(name);
  // Binary mode keeps the bytes as they are, and the temporary stream closes the file before the
  // path is returned.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(contents.data()),
             static_cast<std::streamsize>(contents.size()));
  return path;
}

void put32le(bytes &out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A pcapng block: type, length, body padded to 32 bits, length again.
bytes pcapng_block(std::uint32_t type, bytes body) {
  // Adding 3 and clearing the two low bits rounds up to a multiple of 4. A packet block here has
  // 20 + 42 = 62 bytes of body, which become 64.
  body.resize((body.size() + 3) & ~std::size_t{3}, 0);
  bytes block;
  put32le(block, type);
  // The length covers the whole block: the type and the two length fields add 12, so a body of 64
  // gives 76.
  put32le(block, static_cast<std::uint32_t>(body.size() + 12));
  block.insert(block.end(), body.begin(), body.end());
  put32le(block, static_cast<std::uint32_t>(body.size() + 12));
  return block;
}

// A pcapng file whose interface counts time in whole seconds: its second
// packet is stamped 2^62 s, which no count of nanoseconds holds.
bytes pcapng_with_huge_stamp() {
  // The byte-order mark is written low byte first, which tells the reader to expect the order that
  // put32le writes.
  bytes section{0x4d, 0x3c, 0x2b, 0x1a, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  bytes interface { 1, 0, 0, 0, 0xff, 0xff, 0, 0, 9, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
  bytes file = joined(pcapng_block(0x0a0d0d0a, section), pcapng_block(1, interface));
  bytes frame = ethernet(ETHERTYPE_IPV4, udp(A1));
  // The first stamp is an ordinary one, so the file opens and replays its first packet; only the
  // second goes too far.
  for (std::uint64_t stamp : {std::uint64_t{1'700'000'000}, std::uint64_t{1} << 62}) {
    bytes packet;
    put32le(packet, 0);
    // The format stores a stamp as two 32-bit halves, the high one first.
    put32le(packet, static_cast<std::uint32_t>(stamp >> 32));
    put32le(packet, static_cast<std::uint32_t>(stamp));
    // The captured and the original length are the same, so the frame counts as whole. Both give
    // the size without the padding.
    put32le(packet, static_cast<std::uint32_t>(frame.size()));
    put32le(packet, static_cast<std::uint32_t>(frame.size()));
    file = joined(file, pcapng_block(6, joined(packet, frame)));
  }
  return file;
}

// One way to spoil a valid run. `make` changes the options, and `err_starts_with` gets them
// afterwards, because some messages contain paths that are known only then.
struct bad_input {
  const char *name;
  std::function<void(replay_options &)> make;
  int status;
  std::function<std::string(const replay_options &)> err_starts_with;
};

class replay_of_bad_input : public testing::TestWithParam<bad_input> {};

TEST_P(replay_of_bad_input, is_named_with_its_exit_status) {
  replay_options options;
  // Rules and capture start out valid, so the error output can only come from what `make` changes.
  options.rules = write_file("plain.rules", std::string("*filter\n") + learn_udp + "COMMIT\n");
  options.captures = {ethernet_capture("plain", {{0, udp(A1)}})};
  GetParam().make(options);
  command_run run = run_command(options);
  EXPECT_EQ(run.status, GetParam().status);
  std::string expected = GetParam().err_starts_with(options);
  // Only the start is compared: system error texts and the closing "nothing replayed" may follow.
  EXPECT_TRUE(run.err.starts_with(expected)) << run.err << "\nexpected: " << expected;
  // Refused input must leave the output empty. A damaged capture is exempt, since what came before
  // the damage is reported.
  if (run.status == exit_bad_input) {
    EXPECT_EQ(run.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, replay_of_bad_input,
    testing::Values(
        bad_input{"rules_directory", [](auto &o) { o.rules = testing::TempDir(); }, exit_bad_input,
                  [](auto &o) { return o.rules + ": cannot read: Is a directory\n"; }},
        bad_input{"rules_unreadable", [](auto &o) { o.rules = "/proc/self/mem"; }, exit_bad_input,
                  [](auto &) { return std::string("/proc/self/mem: cannot read: "); }},
        bad_input{"control_directory", [](auto &o) { o.control = testing::TempDir(); },
                  exit_bad_input,
                  [](auto &o) { return o.control + ": cannot read: Is a directory\n"; }},
        bad_input{"stdin_twice",
                  [](auto &o) {
                    // A second reader of standard input would find it used up, so naming it twice
                    // is refused.
                    o.captures = {"-", "-"};
                  },
                  exit_bad_input,
                  [](auto &) { return std::string("standard input can be read only once\n"); }},
        bad_input{"empty_capture", [](auto &o) { o.captures = {file_of("empty.pcap", {})}; },
                  exit_bad_input, [](auto &o) { return o.captures[0] + ": empty file\n"; }},
        bad_input{"gzip_capture",
                  [](auto &o) {
                    // The first two bytes mark a gzip file; the four given here are enough for it
                    // to be recognised, without a valid archive behind them.
                    o.captures = {file_of("capture.pcap.gz", {0x1f, 0x8b, 8, 0})};
                  },
                  exit_bad_input,
                  [](auto &o) {
                    return o.captures[0] + ": gzip-compressed; decompress it on the way in: zcat " +
                           o.captures[0] + " | veskorin replay RULES -\n";
                  }},
        bad_input{"stamp_beyond_64_bits",
                  [](auto &o) { o.captures = {file_of("huge.pcapng", pcapng_with_huge_stamp())}; },
                  exit_damaged,
                  [](auto &o) {
                    // The number is 2^62, the second stamp that pcapng_with_huge_stamp writes. The
                    // status is exit_damaged and not exit_bad_input, as the fault lies in the
                    // second packet of a capture that opens normally.
                    return o.captures[0] + ": packet 2: timestamp 4611686018427387904 s lies "
                                           "beyond what can be replayed\n";
                  }}),
    [](const testing::TestParamInfo<bad_input> &info) { return std::string(info.param.name); });

} // namespace
