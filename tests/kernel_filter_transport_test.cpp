// The packet filter's transport and interface tests, as rules built
// directly: ports, multiport lists, TCP flags and ICMP types read from a
// header at every alignment, interface names, and fragments.
#include "tests/kernel_bed.hpp"

#include <string>
#include <vector>

namespace {

using kernel_bed::kernel_test;

class kernel_filter_transport : public kernel_test {
protected:
  void TearDown() override {
    EXPECT_EQ(kernel::flush(kernel::filter_table), 0);
    kernel_test::TearDown();
  }

  static void drop_when(kernel::rule_spec rule) {
    rule.verdict = "DROP";
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, rule), 0);
  }

  // A packet of `protocol` whose transport header starts with `head`, its
  // network header `misalign` bytes past a 4-byte boundary.
  static bool dropped(u8 protocol, std::vector<std::uint8_t> head, unsigned misalign,
                      kernel::packet_interfaces interfaces = {.in = "eth0", .out = {}},
                      u16 fragment = 0) {
    std::vector<std::uint8_t> bytes = kernel::ipv4_packet(0x0a000001, 0x0a000002, protocol, 20);
    std::copy(head.begin(), head.end(), bytes.begin() + 20);
    bytes[6] = static_cast<std::uint8_t>(fragment >> 8);
    bytes[7] = static_cast<std::uint8_t>(fragment);
    kernel::packet p(bytes, misalign);
    return kernel::filter_packet(kernel::find_chain(kernel::filter_table, kernel::input_chain),
                                 p.skb(), interfaces) == NF_DROP;
  }
};

TEST_F(kernel_filter_transport, reads_ports_flags_and_types_at_every_alignment) {
  kernel::rule_spec udp;
  udp.ip.protocol = 17;
  udp.transport.header = true;
  udp.transport.dport = kernel::port_range{7000, 7999};
  drop_when(udp);
  kernel::rule_spec tcp;
  tcp.ip.protocol = 6;
  tcp.transport.header = true;
  tcp.transport.tcp_flags = std::pair<u8, u8>{0x12, 0x02};
  tcp.transport.multiport = {kernel::port_side::source, {{22, 22}, {443, 443}}, false};
  drop_when(tcp);
  kernel::rule_spec icmp;
  icmp.ip.protocol = 1;
  icmp.transport.header = true;
  icmp.transport.icmp = kernel::transport_part::icmp_type{3, 3, 3};
  drop_when(icmp);
  for (unsigned misalign = 0; misalign < 4; ++misalign) {
    SCOPED_TRACE(misalign);
    EXPECT_TRUE(dropped(17, {0x04, 0x00, 0x1e, 0x61}, misalign));  // to 7777
    EXPECT_FALSE(dropped(17, {0x04, 0x00, 0x1f, 0x40}, misalign)); // to 8000
    std::vector<std::uint8_t> syn(20, 0);
    syn[1] = 22;
    syn[13] = 0x02;
    EXPECT_TRUE(dropped(6, syn, misalign));
    syn[13] = 0x12; // SYN and ACK
    EXPECT_FALSE(dropped(6, syn, misalign));
    EXPECT_TRUE(dropped(1, {3, 3}, misalign));
    EXPECT_FALSE(dropped(1, {3, 1}, misalign));
    EXPECT_FALSE(dropped(17, {0x04, 0x00, 0x1e, 0x61}, misalign, {}, 185));
  }
}

TEST_F(kernel_filter_transport, compares_interface_names_whole_or_by_prefix) {
  kernel::rule_spec wildcard;
  wildcard.transport.in = {"wg+", false};
  drop_when(wildcard);
  kernel::rule_spec not_lo;
  not_lo.transport.out = {"lo", true};
  drop_when(not_lo);
  EXPECT_TRUE(dropped(17, {}, 0, {.in = "wg0", .out = "lo"}));
  EXPECT_FALSE(dropped(17, {}, 0, {.in = "eth0", .out = "lo"}));
  EXPECT_TRUE(dropped(17, {}, 0, {.in = "eth0", .out = ""}));
  EXPECT_FALSE(dropped(17, {}, 0, {.in = "w", .out = "lo"}));
}

} // namespace
