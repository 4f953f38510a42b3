// The dry run is the replay: veskorind --capture on the same rules,
// captures, control lines and --drain writes, byte for byte, the JSON
// Lines that veskorin replay --format json writes, warnings of a capture's
// clock stepping back and their count included; several captures are
// merged as replay merges them; and its timer-lag line counts no gap of a
// capture as lag.
#include "daemon_bed.hpp"
#include "pcapng_writer.hpp"

#include "daemon/run.hpp"

#include "daemon/queue/dry_run_queue.hpp"
#include "tools/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>

namespace {

using daemon_bed::temp_file;
using ::testing::HasSubstr;
using bytes = std::vector<std::uint8_t>;

const std::string examples = std::string(VESKORIN_SOURCE_DIR) + "/examples/";

struct run_output {
  int status = -1;
  std::string out, err;
};

// One dry run of veskorind on these inputs.
run_output dry_run(const std::vector<std::string> &captures, const std::string &control, bool drain,
                   const std::string &rules = examples + "rules.txt",
                   const std::string &chain = kernel::input_chain) {
  veskorind::daemon_options options;
  options.rules = rules;
  options.chain = chain;
  options.captures = captures;
  options.control = control;
  options.drain = drain;
  options.queues = {0};
  veskorind::daemon_environment environment;
  environment.missing_privilege = [] { return std::string("a dry run needs no privilege"); };
  environment.open_queue =
      [](std::span<const std::uint16_t>) -> std::unique_ptr<veskorind::packet_queue> {
    throw std::runtime_error("a dry run binds no queue");
  };
  environment.open_captures = veskorind::open_captures;
  std::ostringstream out, err;
  run_output run;
  run.status = veskorind::run_daemon(options, environment, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// The replay of the same inputs, as JSON Lines.
run_output replay_of(const std::vector<std::string> &captures, const std::string &control,
                     bool drain, const std::string &rules = examples + "rules.txt",
                     const std::string &chain = kernel::input_chain) {
  replay_options replay;
  replay.rules = rules;
  replay.chain = chain;
  replay.captures = captures;
  replay.control = control;
  replay.drain = drain;
  replay.format = "json";
  replay.progress = false;
  std::ostringstream out, err;
  run_output run;
  run.status = run_replay(replay, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Ethernet frames of many sources, 0 to 20 ms apart from `micros` on: UDP
// and ping, with ARP frames and broken IPv4 headers among them. With
// `steps_back`, every 400th frame is stamped 3 s before the one before it,
// and a gap of 40 s follows frame 1000.
void write_capture(const std::string &path, unsigned seed, std::int64_t micros, int frames,
                   bool steps_back) {
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr);
  std::mt19937 random(seed);
  for (int i = 0; i < frames; ++i) {
    micros += std::uniform_int_distribution<std::int64_t>(0, 20'000)(random);
    std::int64_t stamp = micros;
    if (steps_back && i % 400 == 399)
      stamp -= 3'000'000;
    if (steps_back && i == 1000)
      micros += 40'000'000;
    u32 src = 0x0ac80000 | std::uniform_int_distribution<u32>(0, 400)(random); // 10.200.x.y
    u8 protocol = random() % 3 == 0 ? 1 : 17;
    bytes ip = kernel::ipv4_packet(src, 0x0a000009, protocol, random() % 200);
    std::uint16_t type = i % 50 == 7 ? 0x0806 : 0x0800;
    if (i % 97 == 11)
      ip[0] = 0x44;
    bytes frame{0x02,
                0,
                0,
                0,
                0,
                0x02,
                0x02,
                0,
                0,
                0,
                0,
                0x01,
                static_cast<std::uint8_t>(type >> 8),
                static_cast<std::uint8_t>(type)};
    frame.insert(frame.end(), ip.begin(), ip.end());
    pcap_pkthdr header{};
    header.ts.tv_sec = stamp / 1'000'000;
    header.ts.tv_usec = stamp % 1'000'000;
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char *>(dumper), &header, frame.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

// The untimed lines of examples/control.txt.
std::string untimed_example_control() {
  std::ifstream in(examples + "control.txt");
  std::string text, line;
  while (std::getline(in, line))
    if (!line.starts_with('@'))
      text += line + "\n";
  return text;
}

TEST(daemon_dry_run_test, writes_what_a_json_replay_of_the_same_inputs_writes) {
  temp_file untimed("dry-control.txt", untimed_example_control());
  temp_file lists("dry-lists.txt", "add 2 10.200.0.0/26\n@30 add 2 10.200.1.17\n@75 del 2 "
                                   "10.200.0.0/26\n");
  temp_file plain("dry-plain.pcap", "");
  temp_file stepping("dry-stepping.pcap", "");
  temp_file other("dry-other.pcap", "");
  write_capture(plain.path(), 20261223, 1'700'000'000'000'000, 6000, false);
  write_capture(stepping.path(), 7, 1'700'000'000'500'000, 6000, true);
  write_capture(other.path(), 11, 1'700'000'010'000'000, 3000, false);
  struct inputs {
    const char *what;
    std::vector<std::string> captures;
    std::string control;
    bool drain;
  };
  const inputs cases[] = {
      {"the example as README replays it",
       {examples + "capture.pcap"},
       examples + "control.txt",
       true},
      {"the example with the start lists alone",
       {examples + "capture.pcap"},
       untimed.path(),
       false},
      {"a generated capture with timed lists", {plain.path()}, lists.path(), true},
      {"a capture whose clock steps back", {stepping.path()}, lists.path(), false},
      {"three captures merged", {plain.path(), stepping.path(), other.path()}, lists.path(), true},
  };
  for (const inputs &c : cases) {
    SCOPED_TRACE(c.what);
    run_output dry = dry_run(c.captures, c.control, c.drain);
    EXPECT_EQ(dry.status, 0) << dry.err;
    run_output replay = replay_of(c.captures, c.control, c.drain);
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(dry.out, replay.out);
    EXPECT_THAT(dry.out, HasSubstr("\"type\":\"notification\""));
  }
}

// Frames of two interfaces, Ethernet on eth0 and raw IP on wg0, received
// and sent: UDP, TCP and ICMP with ports, flags and types drawn at random,
// fragments past the first, and headers cut short before their ports.
bytes transport_capture(unsigned seed, int frames) {
  pcapng_bed::pcapng_writer capture;
  capture.interface(DLT_EN10MB, "eth0");
  capture.interface(101, "wg0");
  std::mt19937 random(seed);
  auto draw = [&](std::uint32_t below) { return static_cast<std::uint32_t>(random() % below); };
  const u8 protocols[] = {6, 17, 1};
  const std::uint16_t ports[] = {22, 53, 80, 7777, 8050, 1023, 1024, 40000};
  for (int i = 0; i < frames; ++i) {
    u32 src = 0x0ac80000 | draw(64);
    u8 protocol = protocols[draw(3)];
    bytes ip = kernel::ipv4_packet(src, 0x0a000009, protocol, 20 + draw(40));
    auto put16 = [&](std::size_t at, std::uint16_t v) {
      ip[at] = static_cast<std::uint8_t>(v >> 8);
      ip[at + 1] = static_cast<std::uint8_t>(v);
    };
    // Every other packet carries the longest options, 40 bytes of NOPs.
    const std::size_t at = draw(2) == 0 ? 20 : 60;
    if (at == 60) {
      ip.insert(ip.begin() + 20, 40, 0x01);
      ip[0] = 0x4f;
      put16(2, static_cast<std::uint16_t>(ip.size()));
    }
    put16(at, ports[draw(8)]);
    put16(at + 2, ports[draw(8)]);
    ip[at + 13] = static_cast<std::uint8_t>(draw(64)); // TCP flags
    if (protocol == 1) {
      ip[at] = static_cast<std::uint8_t>(draw(2) == 0 ? 8 : draw(16));
      ip[at + 1] = static_cast<std::uint8_t>(draw(4));
    }
    if (draw(20) == 0)
      put16(6, static_cast<std::uint16_t>(1 + draw(3))); // not the first fragment
    if (draw(30) == 0) {
      ip.resize(at + 2); // cut short before the destination port
      put16(2, static_cast<std::uint16_t>(at + 2));
    }
    const std::uint32_t interface = draw(2);
    const bytes frame = interface == 0 ? [&] {
      bytes eth{0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
      eth.insert(eth.end(), ip.begin(), ip.end());
      return eth;
    }()
                                       : ip;
    const std::uint32_t direction = draw(3); // unmarked, received or sent
    capture.packet(interface, static_cast<std::uint64_t>(i) * 7'000, frame, direction);
  }
  return capture.file();
}

TEST(daemon_dry_run_test, agrees_with_replay_on_ports_interfaces_and_directions) {
  temp_file rules("dry-transport.rules",
                  "*filter\n"
                  "-A INPUT -i wg+ -p udp --dport 7777 -j VESKORIN --id 1 --dir src --timeout 30\n"
                  "-A INPUT -p tcp --syn -m multiport --dports 22,80,8000:8100 -j VESKORIN --id 2\n"
                  "-A INPUT -p udp -m veskorin --src-id 1 -j DROP\n"
                  "-A INPUT -i eth0 -p icmp --icmp-type echo-request -j DROP\n"
                  "-A INPUT -p tcp ! --sport 1024:65535 --tcp-flags ACK,FIN FIN -j DROP\n"
                  "-A OUTPUT -o eth0 -p tcp --sport 1024: -j VESKORIN --id 3 --dir dst\n"
                  "-A OUTPUT -p udp ! --dport 53 -j DROP\n"
                  "COMMIT\n");
  const bytes contents = transport_capture(20270103, 3000);
  temp_file capture("dry-transport.pcapng", std::string(contents.begin(), contents.end()));
  for (const char *chain : {kernel::input_chain, kernel::output_chain}) {
    SCOPED_TRACE(chain);
    run_output dry = dry_run({capture.path()}, "", true, rules.path(), chain);
    EXPECT_EQ(dry.status, 0) << dry.err;
    run_output replay = replay_of({capture.path()}, "", true, rules.path(), chain);
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(dry.out, replay.out);
    EXPECT_THAT(dry.out, HasSubstr("\"type\":\"notification\""));
    EXPECT_THAT(dry.out, HasSubstr("\"other_direction\":"));
  }
}

TEST(daemon_dry_run_test, warns_of_steps_back_and_counts_no_gap_as_timer_lag) {
  temp_file stepping("dry-lag.pcap", "");
  write_capture(stepping.path(), 7, 1'700'000'000'500'000, 6000, true);
  run_output dry = dry_run({stepping.path()}, "", false);
  ASSERT_EQ(dry.status, 0) << dry.err;
  // 15 steps back: ten are shown, the rest counted.
  EXPECT_THAT(dry.out, HasSubstr("\"steps_back\":15"));
  EXPECT_THAT(dry.err, HasSubstr("packet 400: the capture's clock steps back 2."));
  EXPECT_THAT(dry.err,
              HasSubstr("(further steps back in " + stepping.path() + " are only counted)"));
  EXPECT_THAT(dry.err, HasSubstr("timer lag: p50 0 ticks, p99 0 ticks, max 0 ticks over "));
}

// The captures are read once, in the dry run as in a replay: a frame
// beyond the longest replay breaks its capture there, after what came
// before it was written, and both end with the status of damage.
TEST(daemon_dry_run_test, a_frame_beyond_the_longest_replay_breaks_its_capture_as_in_a_replay) {
  temp_file gap("dry-gap.pcap", "");
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t *dumper = pcap_dump_open(dead, gap.path().c_str());
  for (std::int64_t after : {std::int64_t{0}, std::int64_t{1}, std::int64_t{11} * 365 * 86400}) {
    bytes frame{0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
    bytes ip = kernel::ipv4_packet(0x0ac80001 + static_cast<u32>(after % 7), 0x0ac80002, 17, 8);
    frame.insert(frame.end(), ip.begin(), ip.end());
    pcap_pkthdr header{};
    header.ts.tv_sec = 1'797'959'012 + after;
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char *>(dumper), &header, frame.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  run_output dry = dry_run({gap.path()}, "", true);
  run_output replay = replay_of({gap.path()}, "", true);
  EXPECT_EQ(dry.status, 2) << dry.err;
  EXPECT_EQ(replay.status, 2) << replay.err;
  EXPECT_EQ(dry.out, replay.out);
  EXPECT_THAT(dry.out, HasSubstr("\"frames\":2,\"ipv4\":2"));
  EXPECT_THAT(dry.err, HasSubstr(gap.path() + ": packet 3: a gap of 346895999.000000000 s after "
                                              "the frame before it takes the replay past its "
                                              "longest span, 315360000 s"));
}

// Frames that carry no IPv4 packet, or too little of one, are counted
// alike by the dry run (its queue line) and the replay (its capture line):
// ARP and IPv6 as not IPv4; a frame cut short of its link header, an IPv4
// header the snapshot length cut and one of another version as malformed.
TEST(daemon_dry_run_test, counts_frames_without_ipv4_as_a_replay_counts_them) {
  temp_file mixed("dry-mixed.pcap", "");
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t *dumper = pcap_dump_open(dead, mixed.path().c_str());
  ASSERT_NE(dumper, nullptr);
  auto ethernet = [](std::uint16_t type, const bytes &payload) {
    bytes frame{0x02,
                0,
                0,
                0,
                0,
                0x02,
                0x02,
                0,
                0,
                0,
                0,
                0x01,
                static_cast<std::uint8_t>(type >> 8),
                static_cast<std::uint8_t>(type)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  };
  bytes udp = kernel::ipv4_packet(0x0ac80001, 0x0a000009, 17, 8);
  bytes other_version = udp;
  other_version[0] = 0x65;
  struct frame_of {
    bytes frame;
    std::size_t kept; // what the capture holds of it
  };
  const frame_of frames[] = {
      {ethernet(0x0800, udp), 0},
      {ethernet(0x0806, bytes(28)), 0},
      {ethernet(0x86dd, bytes(40)), 0},
      {ethernet(0x0800, udp), 7},        // short of the Ethernet header
      {ethernet(0x0800, udp), 24},       // the IPv4 header cut
      {ethernet(0x0806, bytes(28)), 16}, // ARP cut
      {ethernet(0x0800, other_version), 0},
      {ethernet(0x0800, kernel::ipv4_packet(0x0ac80002, 0x0a000009, 17, 8)), 0},
  };
  std::int64_t second = 1'797'959'012;
  for (const frame_of &f : frames) {
    pcap_pkthdr header{};
    header.ts.tv_sec = second++;
    header.len = static_cast<bpf_u_int32>(f.frame.size());
    header.caplen = f.kept == 0 ? header.len : static_cast<bpf_u_int32>(f.kept);
    pcap_dump(reinterpret_cast<u_char *>(dumper), &header, f.frame.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  run_output dry = dry_run({mixed.path()}, "", true);
  run_output replay = replay_of({mixed.path()}, "", true);
  ASSERT_EQ(dry.status, 0) << dry.err;
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(dry.out, replay.out);
  EXPECT_THAT(replay.out, HasSubstr("\"frames\":8,\"ipv4\":2,\"not_ipv4\":3,\"malformed\":3"));
  EXPECT_THAT(dry.err, HasSubstr("queue 0: 8 packets, 8 accepted, 0 dropped, 3 not IPv4, 3 "
                                 "malformed;"));
}

TEST(daemon_dry_run_test, inputs_it_cannot_read_replay_nothing) {
  temp_file empty("dry-empty.pcap", "");
  // A capture that is no regular file is refused at once, never waited on
  // or read without end; nor is one larger than the cap.
  const std::string fifo = empty.path() + ".fifo";
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = empty.path() + ".zero";
  std::filesystem::remove(zero);
  std::filesystem::create_symlink("/dev/zero", zero);
  temp_file huge("dry-huge.pcap", "");
  ASSERT_EQ(::truncate(huge.path().c_str(), static_cast<off_t>(veskorind::capture_input.cap + 1)),
            0);
  struct unread {
    std::vector<std::string> captures;
    std::string told;
  };
  const unread cases[] = {
      {{"-", "-"}, "standard input can be read only once"},
      {{examples + "capture.pcap", "/nonexistent/capture.pcap"},
       "/nonexistent/capture.pcap: cannot be opened: No such file or directory"},
      {{empty.path()}, "dry-empty.pcap: empty file"},
      {{fifo}, ".fifo: is a FIFO, not a regular file"},
      {{zero}, ".zero: is a character device, not a regular file"},
      {{huge.path()}, "dry-huge.pcap: is larger than 64 GiB, the most a capture may hold"},
  };
  for (const unread &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.captures));
    run_output dry = dry_run(c.captures, "", false);
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.out, "");
    EXPECT_THAT(dry.err, HasSubstr(c.told));
    EXPECT_THAT(dry.err, HasSubstr("nothing replayed"));
  }
  std::filesystem::remove(fifo);
  std::filesystem::remove(zero);
}

} // namespace
