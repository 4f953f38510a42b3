// Hostile and careless input: every case ends with a clear message and the
// exit status it names, never a crash, a hang or a silent verdict.
#include "tests/tools_replay_bed.hpp"

#include <functional>
#include <string>

namespace {

using namespace replay_bed;

// A pcapng block: type, length, body padded to 32 bits, length again.
bytes pcapng_block(std::uint32_t type, bytes body) {
  // Rounds up to the next multiple of four: a packet body of 62 bytes (20 of fields, 42 of frame)
  // grows to 64. `body` is a copy, so the caller's bytes stay as they were.
  body.resize((body.size() + 3) & ~std::size_t{3}, 0);
  bytes block;
  put32le(block, type);
  // The 12 counts the type and both length fields, four bytes each, so a body of 64 bytes gives
  // 76. The length is taken after the padding and has to match the one behind the body.
  put32le(block, static_cast<std::uint32_t>(body.size() + 12));
  block.insert(block.end(), body.begin(), body.end());
  put32le(block, static_cast<std::uint32_t>(body.size() + 12));
  return block;
}

// A pcapng file whose interface counts time in whole seconds: its second
// packet is stamped 2^62 s, which no count of nanoseconds holds.
bytes pcapng_with_huge_stamp() {
  bytes section{0x4d, 0x3c, 0x2b, 0x1a, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  bytes interface { 1, 0, 0, 0, 0xff, 0xff, 0, 0, 9, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
  bytes file = joined(pcapng_block(0x0a0d0d0a, section), pcapng_block(1, interface));
  bytes frame = ethernet(ETHERTYPE_IPV4, udp(A1));
  // The first stamp is an ordinary one, so packet 1 can be read and the error has to name packet
  // 2.
  for (std::uint64_t stamp : {std::uint64_t{1'700'000'000}, std::uint64_t{1} << 62}) {
    bytes packet;
    put32le(packet, 0);
    // The stamp goes in as two 32-bit halves, the high one first: 2^62 becomes 0x40000000 and then
    // 0.
    put32le(packet, static_cast<std::uint32_t>(stamp >> 32));
    put32le(packet, static_cast<std::uint32_t>(stamp));
    put32le(packet, static_cast<std::uint32_t>(frame.size()));
    put32le(packet, static_cast<std::uint32_t>(frame.size()));
    file = joined(file, pcapng_block(6, joined(packet, frame)));
  }
  return file;
}

// A pcapng file of one Ethernet interface and one packet, then `tail`.
bytes pcapng_then(const bytes &tail, std::uint32_t interface_id = 0) {
  bytes section{0x4d, 0x3c, 0x2b, 0x1a, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  bytes interface { 1, 0, 0, 0, 0xff, 0xff, 0, 0 };
  bytes frame = ethernet(ETHERTYPE_IPV4, udp(A1));
  bytes packet;
  put32le(packet, interface_id);
  put32le(packet, 0);
  put32le(packet, 0);
  put32le(packet, static_cast<std::uint32_t>(frame.size()));
  put32le(packet, static_cast<std::uint32_t>(frame.size()));
  return joined(joined(joined(pcapng_block(0x0a0d0d0a, section), pcapng_block(1, interface)),
                       pcapng_block(6, joined(packet, frame))),
                tail);
}

// One row of the table. `make` spoils options that would otherwise replay, and `err_starts_with`
// gets the spoiled options, so the expected text can quote paths known only at run time.
struct bad_input {
  const char *name;
  std::function<void(replay_options &)> make;
  int status;
  std::function<std::string(const replay_options &)> err_starts_with;
};

class replay_bad_input_test : public testing::TestWithParam<bad_input> {};

TEST_P(replay_bad_input_test, is_named_with_its_exit_status) {
  replay_options options;
  options.rules = write_file("plain.rules", std::string("*filter\n") + learn_udp + "COMMIT\n");
  options.captures = {ethernet_capture("plain", {{0, udp(A1)}})};
  // Runs after the good rules and capture are set, so a case needs to state only what it breaks.
  GetParam().make(options);
  command_run run = run_command(options);
  EXPECT_EQ(run.status, GetParam().status);
  std::string expected = GetParam().err_starts_with(options);
  EXPECT_TRUE(run.err.starts_with(expected)) << run.err << "\nexpected: " << expected;
  // Refused input must leave stdout empty. A damaged capture is exempt, because what came before
  // the damage is still reported.
  if (run.status == exit_bad_input) {
    EXPECT_EQ(run.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, replay_bad_input_test,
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
                    o.captures = {"-", "-"};
                  },
                  exit_bad_input,
                  [](auto &) { return std::string("standard input can be read only once\n"); }},
        bad_input{"empty_capture", [](auto &o) { o.captures = {file_of("empty.pcap", {})}; },
                  exit_bad_input, [](auto &o) { return o.captures[0] + ": empty file\n"; }},
        bad_input{"gzip_capture",
                  [](auto &o) {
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
                    return o.captures[0] + ": packet 2: timestamp 4611686018427387904 s lies "
                                           "beyond what can be replayed\n";
                  }},
        bad_input{
            "pcapng_cut_inside_a_block",
            [](auto &o) {
              bytes whole = pcapng_then(pcapng_then({}));
              whole.resize(whole.size() - 5);
              o.captures = {file_of("cut.pcapng", whole)};
            },
            exit_damaged,
            [](auto &o) { return o.captures[0] + ": packet 2: the file ends inside a block\n"; }},
        bad_input{"pcapng_block_lengths_differ",
                  [](auto &o) {
                    bytes block = pcapng_block(6, bytes(20, 0));
                    block.back() = 0x7f;
                    o.captures = {file_of("lengths.pcapng", pcapng_then(block))};
                  },
                  exit_damaged,
                  [](auto &o) {
                    return o.captures[0] + ": packet 2: a block whose two lengths differ\n";
                  }},
        bad_input{"pcapng_packet_of_no_interface",
                  [](auto &o) { o.captures = {file_of("nobody.pcapng", pcapng_then({}, 3))}; },
                  exit_damaged,
                  [](auto &o) {
                    return o.captures[0] + ": packet 1: a packet of interface 3, which the "
                                           "section does not describe\n";
                  }},
        bad_input{
            "pcapng_without_interface",
            [](auto &o) {
              bytes section{0x4d, 0x3c, 0x2b, 0x1a, 1,    0,    0,    0,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
              o.captures = {file_of("bare.pcapng", pcapng_block(0x0a0d0d0a, section))};
            },
            exit_bad_input,
            [](auto &o) { return o.captures[0] + ": the capture describes no interface\n"; }}),
    [](const testing::TestParamInfo<bad_input> &info) { return std::string(info.param.name); });

} // namespace
