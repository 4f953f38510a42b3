// Captures as a host's capture tool writes them: the host's own outgoing
// frames marked (Linux cooked packet type, pcapng packet flags) and kept
// out of INPUT, several interfaces with their own link types and names in
// one pcapng file, and rules on interfaces and ports replayed on them.
#include "tests/pcapng_writer.hpp"
#include "tests/tools_replay_bed.hpp"

#include <gmock/gmock.h>

namespace {

using namespace replay_bed;
using pcapng_bed::pcapng_writer;
using ::testing::HasSubstr;

// A UDP packet from `src` to port `port` of the server.
bytes udp_to(u32 src, std::uint16_t port) {
  bytes packet = kernel::ipv4_packet(src, SERVER, UDP, 8);
  packet[22] = static_cast<std::uint8_t>(port >> 8);
  packet[23] = static_cast<std::uint8_t>(port);
  return packet;
}

// A Linux cooked frame of packet type `type` (0 to this host, 4 sent by it).
bytes cooked(std::uint16_t type, const bytes &packet) {
  bytes frame = linux_cooked(ETHERTYPE_IPV4, packet);
  frame[0] = static_cast<std::uint8_t>(type >> 8);
  frame[1] = static_cast<std::uint8_t>(type);
  return frame;
}

// Four frames received, four sent, one after the other, in both formats.
std::string cooked_capture() {
  std::string path = temp_path("directions_cooked.pcap");
  capture_writer capture(path, DLT_LINUX_SLL);
  for (int i = 0; i < 8; ++i)
    capture.add(i, cooked(i % 2 == 0 ? 0 : 4, udp_to(A1 + static_cast<u32>(i), 53)));
  return path;
}

std::string flagged_capture() {
  pcapng_writer capture;
  capture.interface(DLT_EN10MB, "eth0");
  for (int i = 0; i < 8; ++i)
    capture.packet(0, static_cast<std::uint64_t>(i) * 1000,
                   ethernet(ETHERTYPE_IPV4, udp_to(A1 + static_cast<u32>(i), 53)),
                   i % 2 == 0 ? pcapng_bed::inbound : pcapng_bed::outbound);
  return file_of("directions_flagged.pcapng", capture.file());
}

TEST(replay_directions_test, frames_the_host_sent_stay_out_of_input_and_output_takes_them) {
  std::string rules = write_file("directions.rules", "*filter\n-A INPUT -p udp -j DROP\n"
                                                     "-A OUTPUT -p udp -j DROP\nCOMMIT\n");
  for (const std::string &capture : {cooked_capture(), flagged_capture()}) {
    SCOPED_TRACE(capture);
    replay_options options;
    options.rules = rules;
    options.captures = {capture};
    command_run input = run_command(options);
    ASSERT_EQ(input.status, 0) << input.err;
    EXPECT_THAT(input.out, HasSubstr(capture + ": 8 frames: 4 IPv4, 0 not IPv4, 0 malformed, 4 "
                                               "outgoing not run through INPUT (--chain OUTPUT "
                                               "takes them)\n"));
    EXPECT_THAT(input.out, HasSubstr("  4 packets through INPUT: 0 accepted, 4 dropped"));

    options.chain = kernel::output_chain;
    command_run output = run_command(options);
    ASSERT_EQ(output.status, 0) << output.err;
    EXPECT_THAT(output.out, HasSubstr("4 incoming not run through OUTPUT (--chain INPUT takes "
                                      "them)\n"));
    EXPECT_THAT(output.out, HasSubstr("  4 packets through OUTPUT: 0 accepted, 4 dropped"));

    options.format = "json";
    command_run json = run_command(options);
    EXPECT_THAT(json.out, HasSubstr(R"("ipv4":4,"not_ipv4":0,"malformed":0,"steps_back":0,)"
                                    R"("damage":null,"other_direction":4})"));
  }
}

// Ethernet on eth0 and raw IP on wg0, as a capture of several interfaces
// holds them; each frame is read by its own interface's link type, and a
// rule on an interface sees the interface the frame was captured on.
TEST(replay_directions_test, each_interface_of_a_pcapng_file_has_its_own_link_type_and_name) {
  pcapng_writer capture;
  capture.interface(DLT_EN10MB, "eth0");
  capture.interface(101, "wg0"); // raw IP, as pcapng numbers it
  capture.packet(0, 0, ethernet(ETHERTYPE_IPV4, udp_to(A1, 7777)));
  capture.packet(1, 1000, udp_to(A2, 7777));
  capture.packet(1, 2000, udp_to(A3, 7778));
  capture.packet(0, 3000, ethernet(ETHERTYPE_IPV6, ipv6_header()));
  replay_options options;
  options.rules = write_file("interfaces.rules",
                             "*filter\n-A INPUT -i wg+ -p udp --dport 7777 -j DROP\nCOMMIT\n");
  options.captures = {file_of("interfaces.pcapng", capture.file())};
  command_run run = run_command(options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr(": 4 frames: 3 IPv4, 1 not IPv4, 0 malformed\n"));
  EXPECT_THAT(run.out, HasSubstr("  3 packets through INPUT: 2 accepted, 1 dropped"));
  EXPECT_THAT(
      run.out,
      HasSubstr("1 packets         28 bytes  -A INPUT -i wg+ -p udp --dport 7777 -j DROP\n"));
}

TEST(replay_directions_test, a_capture_without_interfaces_is_told_once_to_interface_rules) {
  replay_options options;
  options.rules = write_file("no_interfaces.rules", "*filter\n-A INPUT -i eth0 -j DROP\nCOMMIT\n");
  options.captures = {ethernet_capture("no_interfaces", {{0, udp(A1)}, {1, udp(A2)}})};
  command_run run = run_command(options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, options.captures[0] +
                         ": packet 1: the capture records no interface; rules with -i or -o see "
                         "packets that passed none\n");
  EXPECT_THAT(run.out, HasSubstr("  2 packets through INPUT: 2 accepted, 0 dropped"));
}

} // namespace
