// What hosts that run many packets rely on: a socket buffer refilled for
// each packet is the buffer a new one would be, and the activity count
// moves with every completed log line and every queued datagram, and with
// nothing else.
#include "kernel/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr kernel_cap_t net_admin = 1u << CAP_NET_ADMIN;
constexpr int protocol = 20;

class kernel_host_reuse : public ::testing::Test {
protected:
  void SetUp() override { kernel::boot(); }
  void TearDown() override { EXPECT_EQ(kernel::leftovers(), ""); }
};

void expect_same_buffer(sk_buff *refilled, sk_buff *fresh, const std::vector<std::uint8_t> &bytes) {
  EXPECT_EQ(refilled->len, fresh->len);
  EXPECT_EQ(refilled->data, refilled->head);
  EXPECT_EQ(refilled->network_header, refilled->data);
  EXPECT_EQ(refilled->tail - refilled->data, fresh->tail - fresh->data);
  EXPECT_EQ(refilled->end, refilled->tail);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(refilled->network_header) % 4,
            reinterpret_cast<std::uintptr_t>(fresh->network_header) % 4);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), refilled->data));
  EXPECT_EQ(refilled->nl.pid, fresh->nl.pid);
  EXPECT_EQ(refilled->nl.dst_group, fresh->nl.dst_group);
  EXPECT_EQ(refilled->nl.eff_cap, fresh->nl.eff_cap);
}

TEST_F(kernel_host_reuse, a_refilled_buffer_is_the_buffer_a_new_one_would_be) {
  // Longer, shorter and empty packets in turn, at every alignment: what a
  // packet before left (longer data, a header elsewhere, fields a hook
  // wrote) never shows through.
  struct step {
    std::size_t payload;
    unsigned int misalign;
  };
  const step steps[] = {{1400, 0}, {0, 3}, {60, 1}, {1400, 2}, {8, 0}};
  kernel::packet refilled;
  for (const step &s : steps) {
    SCOPED_TRACE("payload " + std::to_string(s.payload) + " misalign " +
                 std::to_string(s.misalign));
    std::vector<std::uint8_t> bytes = kernel::ipv4_packet(0x0a000001, 0x0a000002, 17, s.payload);
    refilled.skb()->nl.pid = 99;
    refilled.skb()->nl.eff_cap = net_admin;
    refilled.assign(bytes, s.misalign);
    kernel::packet fresh(bytes, s.misalign);
    expect_same_buffer(refilled.skb(), fresh.skb(), bytes);
  }
  refilled.assign({});
  EXPECT_EQ(refilled.skb()->len, 0u);
  EXPECT_THROW(refilled.assign({}, 4), std::invalid_argument);
}

sk_buff *buffer_of(const std::vector<std::uint8_t> &bytes) {
  sk_buff *skb = __alloc_skb(64, GFP_ATOMIC, 0, -1);
  std::memcpy(skb_put(skb, static_cast<unsigned int>(bytes.size())), bytes.data(), bytes.size());
  return skb;
}

TEST_F(kernel_host_reuse, activity_counts_completed_log_lines_and_queued_datagrams) {
  sock *k = netlink_kernel_create(&init_net, protocol, 0, nullptr, nullptr, nullptr);
  kernel::user_socket member(protocol, net_admin), full(protocol, net_admin);
  ASSERT_EQ(member.bind_groups(1), 0);
  ASSERT_EQ(full.bind_groups(2), 0);
  full.set_queue_limit(0);

  const std::size_t start = kernel::activity();
  printk("two ");
  EXPECT_EQ(kernel::activity(), start) << "a line not yet ended";
  printk("halves\nand two\nlines\n");
  EXPECT_EQ(kernel::activity(), start + 3);

  EXPECT_EQ(netlink_broadcast(k, buffer_of({1, 2}), 0, 1, GFP_ATOMIC), 0);
  EXPECT_EQ(kernel::activity(), start + 4);
  // Nobody receives, or the only receiver drops it: nothing to read.
  EXPECT_EQ(netlink_broadcast(k, buffer_of({3}), 0, 3, GFP_ATOMIC), -kernel::error::srch);
  EXPECT_EQ(netlink_broadcast(k, buffer_of({4}), 0, 2, GFP_ATOMIC), -kernel::error::nobufs);
  EXPECT_EQ(kernel::activity(), start + 4);

  // Reading takes nothing back, and a boot does not start the count again,
  // so that a host's last reading never matches a later count by chance.
  EXPECT_TRUE(member.recv().has_value());
  kernel::clear_log();
  EXPECT_EQ(kernel::activity(), start + 4);
  sock_release(k->sk_socket);
}

TEST(kernel_host_reuse_boot, a_boot_keeps_the_activity_count) {
  kernel::boot();
  printk("before\n");
  const std::size_t before = kernel::activity();
  kernel::boot();
  EXPECT_EQ(kernel::activity(), before);
  EXPECT_EQ(kernel::leftovers(), "");
}

} // namespace
