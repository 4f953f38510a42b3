// Rules that test interfaces and transport headers, from their text to the
// verdicts of the stand-in's filter: ports and ranges, multiport lists, TCP
// flags, ICMP types, interface names, fragments and cut-short headers.
#include "frontend/rules.hpp"
#include "tests/kernel_bed.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace {

using kernel_bed::kernel_test;

constexpr u8 tcp = 6, udp = 17, icmp = 1;

// One IPv4 packet with a 20-byte transport header: ports (or ICMP type and
// code in the first two bytes), TCP flags, fragment offset, interfaces.
struct packet_spec {
  u8 protocol = udp;
  u16 sport = 1000, dport = 7777;
  u8 flags = 0;
  u16 fragment = 0; // in 8-byte units
  std::string in = "eth0", out = "";
  std::size_t length = 40; // the total length the header gives
};

std::vector<std::uint8_t> bytes_of(const packet_spec &p) {
  std::vector<std::uint8_t> b = kernel::ipv4_packet(0x0a000001, 0x0a000002, p.protocol, 20);
  b[6] = static_cast<std::uint8_t>(p.fragment >> 8);
  b[7] = static_cast<std::uint8_t>(p.fragment);
  b[20] = static_cast<std::uint8_t>(p.sport >> 8);
  b[21] = static_cast<std::uint8_t>(p.sport);
  b[22] = static_cast<std::uint8_t>(p.dport >> 8);
  b[23] = static_cast<std::uint8_t>(p.dport);
  b[33] = p.flags;
  b.resize(p.length);
  b[2] = static_cast<std::uint8_t>(p.length >> 8);
  b[3] = static_cast<std::uint8_t>(p.length);
  return b;
}

class port_rules : public kernel_test {
protected:
  void TearDown() override {
    EXPECT_EQ(kernel::flush(kernel::filter_table), 0);
    kernel_test::TearDown();
  }

  // Installs "-A CHAIN WORDS -j DROP"; the messages of the rule file.
  diagnostics install(const std::string &words, const std::string &chain = "INPUT") {
    std::istringstream in("*filter\n-A " + chain + " " + words + " -j DROP\nCOMMIT\n");
    diagnostics errors;
    rule_set rules = parse_rules("rules", in, errors);
    for (const rule_line &rule : rules.rules)
      EXPECT_EQ(kernel::append_rule(kernel::filter_table, rule.chain, rule.request), 0)
          << rule.text;
    return errors;
  }

  // Whether the rule dropped the packet.
  static bool dropped(const packet_spec &p, const std::string &chain = "INPUT") {
    kernel::packet packet(bytes_of(p));
    return kernel::filter_packet(kernel::find_chain(kernel::filter_table, chain), packet.skb(),
                                 {p.in, p.out}) == NF_DROP;
  }
};

struct port_case {
  const char *words;
  packet_spec packet;
  bool matches;
};

class port_rule_cases : public port_rules, public testing::WithParamInterface<port_case> {};

TEST_P(port_rule_cases, match_as_the_kernel_matches) {
  ASSERT_EQ(install(GetParam().words), diagnostics{});
  EXPECT_EQ(dropped(GetParam().packet), GetParam().matches);
}

packet_spec tcp_with(u8 flags, u16 dport = 22) {
  return {.protocol = tcp, .dport = dport, .flags = flags};
}

packet_spec icmp_of(u8 type, u8 code) {
  return {.protocol = icmp, .sport = static_cast<u16>(type << 8 | code)};
}

INSTANTIATE_TEST_SUITE_P(
    cases, port_rule_cases,
    testing::Values(port_case{"-p udp --dport 7777", {}, true},
                    port_case{"-p udp --dport 7778", {}, false},
                    port_case{"-p udp ! --dport 7777", {}, false},
                    port_case{"-p udp -m udp --sport 999:1000", {}, true},
                    port_case{"-p udp --sport 1001:", {}, false},
                    port_case{"-p udp --sport :1000 --dport 7777", {}, true},
                    port_case{"-p tcp --dport 7777", {}, false}, // a UDP packet
                    port_case{"-p udp --dport 7777", {.fragment = 1}, false},
                    port_case{"-p udp ! --dport 22", {.fragment = 3}, false},
                    port_case{"-p udp -m multiport --dports 22,7000:8000", {}, true},
                    port_case{"-p udp -m multiport ! --dports 22,7000:8000", {}, false},
                    port_case{"-p udp -m multiport --sports 22,80", {}, false},
                    port_case{"-p udp -m multiport --ports 22,1000", {}, true},
                    port_case{"-p udp -m multiport --dports 7777", {.fragment = 2}, false},
                    port_case{"-p tcp --syn", tcp_with(0x02), true},
                    port_case{"-p tcp --syn", tcp_with(0x12), false},
                    port_case{"-p tcp ! --syn", tcp_with(0x12), true},
                    port_case{"-p tcp --tcp-flags SYN,ACK ACK --dport 22", tcp_with(0x18), true},
                    port_case{"-p tcp --tcp-flags ALL NONE", tcp_with(0), true},
                    port_case{"-p tcp -m tcp", tcp_with(0x10), true},
                    port_case{"-p tcp -m tcp", {.protocol = tcp, .fragment = 2}, false},
                    port_case{"-p icmp --icmp-type echo-request", icmp_of(8, 0), true},
                    port_case{"-p icmp --icmp-type echo-request", icmp_of(0, 0), false},
                    port_case{"-p icmp --icmp-type 3/3", icmp_of(3, 3), true},
                    port_case{"-p icmp --icmp-type port-unreachable", icmp_of(3, 1), false},
                    port_case{"-p icmp --icmp-type destination-unreachable", icmp_of(3, 13), true},
                    port_case{"-p icmp ! --icmp-type 8", icmp_of(8, 0), false},
                    port_case{"-p icmp --icmp-type any", icmp_of(42, 7), true},
                    port_case{"-i eth0", {}, true}, port_case{"-i eth1", {}, false},
                    port_case{"-i eth+", {}, true}, port_case{"! -i eth+", {}, false},
                    port_case{"-i eth0", {.in = ""}, false},
                    port_case{"! -i eth0", {.in = ""}, true},
                    port_case{"-i + -p udp --dport 7777", {.in = ""}, true}),
    [](const testing::TestParamInfo<port_case> &info) { return std::to_string(info.index); });

// The kernel's tcp, udp, icmp and multiport matches drop a first fragment
// too short to hold the header they read; the rule's own verdict does not
// apply.
TEST_F(port_rules, a_cut_short_header_drops_the_packet) {
  for (const char *words : {"-p udp --dport 1", "-p tcp -m multiport --dports 1"}) {
    SCOPED_TRACE(words);
    std::istringstream in(std::string("*filter\n-A INPUT ") + words + " -j ACCEPT\nCOMMIT\n");
    diagnostics errors;
    rule_set rules = parse_rules("rules", in, errors);
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, "INPUT", rules.rules.at(0).request), 0);
    EXPECT_TRUE(dropped({.protocol = rules.rules[0].request.ip.protocol, .length = 23}));
    EXPECT_FALSE(dropped({.protocol = rules.rules[0].request.ip.protocol, .length = 28}));
    EXPECT_EQ(kernel::flush(kernel::filter_table), 0);
  }
  // A TCP fragment at offset 1 is the kernel's "evil" one.
  ASSERT_EQ(install("-p tcp --dport 1"), diagnostics{});
  EXPECT_TRUE(dropped({.protocol = tcp, .fragment = 1}));
  EXPECT_FALSE(dropped({.protocol = tcp, .fragment = 2}));
}

TEST_F(port_rules, output_interfaces_in_forward_and_output) {
  ASSERT_EQ(install("-i eth0 -o wg+", "FORWARD"), diagnostics{});
  ASSERT_EQ(install("-o lo", "OUTPUT"), diagnostics{});
  EXPECT_TRUE(dropped({.in = "eth0", .out = "wg1"}, "FORWARD"));
  EXPECT_FALSE(dropped({.in = "eth0", .out = "eth1"}, "FORWARD"));
  EXPECT_TRUE(dropped({.in = "", .out = "lo"}, "OUTPUT"));
  EXPECT_FALSE(dropped({.in = "", .out = "eth0"}, "OUTPUT"));
}

// The filter refuses what its matches would refuse, whoever builds the rule.
TEST_F(port_rules, the_filter_refuses_tests_that_do_not_fit_the_protocol) {
  kernel::rule_spec ports;
  ports.ip.protocol = icmp;
  ports.transport.header = true;
  ports.transport.dport = kernel::port_range{1, 1};
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, "INPUT", ports), -kernel::error::inval);
  ports.ip.protocol = udp;
  ports.ip.invert_protocol = true;
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, "INPUT", ports), -kernel::error::inval);
  kernel::rule_spec many;
  many.ip.protocol = tcp;
  many.transport.multiport = {kernel::port_side::destination,
                              std::vector<kernel::port_range>(8, kernel::port_range{1, 2}), false};
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, "INPUT", many), -kernel::error::inval);
  kernel::rule_spec named;
  named.transport.in.name = "a-name-too-long-";
  EXPECT_EQ(kernel::append_rule(kernel::filter_table, "INPUT", named), -kernel::error::inval);
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, "INPUT"), 0u);
}

} // namespace
