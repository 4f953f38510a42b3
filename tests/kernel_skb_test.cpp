// Socket buffers and the packets hosts push through the filter.
#include "tests/kernel_bed.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using kernel_skb = kernel_test;

TEST_F(kernel_skb, socket_buffer_fills_to_its_end_and_frees_everything) {
  std::uint64_t kmalloc_calls = kernel::calls(kernel::service::kmalloc);
  sk_buff *skb = __alloc_skb(1024, GFP_ATOMIC, 0, -1);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(kernel::calls(kernel::service::alloc_skb), 1u);
  EXPECT_EQ(kernel::calls(kernel::service::kmalloc), kmalloc_calls);
  EXPECT_GE(kernel::memory().live_bytes, 1024u);
  EXPECT_EQ(skb->data, skb->head);
  EXPECT_EQ(skb->tail, skb->head);
  EXPECT_EQ(skb->end, skb->head + 1024);
  EXPECT_EQ(skb->len, 0u);
  EXPECT_EQ(skb_network_header(skb), nullptr);
  EXPECT_EQ(NETLINK_CB(skb).pid, 0u);
  EXPECT_EQ(NETLINK_CB(skb).dst_group, 0u);
  EXPECT_EQ(NETLINK_CB(skb).eff_cap, 0u);

  for (unsigned int i = 0; i < 51; ++i) {
    unsigned char *record = skb_put(skb, 20);
    ASSERT_EQ(record, skb->head + 20 * i);
    std::memset(record, static_cast<int>(i), 20);
  }
  EXPECT_EQ(skb->len, 1020u);
  EXPECT_EQ(skb_put(skb, 4), skb->head + 1020);
  EXPECT_EQ(skb->tail, skb->end);
  EXPECT_EQ(skb_put(skb, 0), skb->end);
  kfree_skb(skb);
  kfree_skb(nullptr);
  EXPECT_EQ(kernel::memory().live_objects, 0u);
}

TEST_F(kernel_skb, appending_past_the_end_stops_the_kernel) {
  // The statement runs in a child process, so the buffer it never frees does not show up in this
  // process. The second put would need 1040 bytes.
  EXPECT_DEATH(
      {
        sk_buff *skb = __alloc_skb(1024, GFP_ATOMIC, 0, -1);
        skb_put(skb, 1020);
        skb_put(skb, 20);
      },
      "kernel BUG: skb_over_panic");
}

TEST_F(kernel_skb, socket_buffer_fails_only_through_its_own_service) {
  kernel::fail_next(kernel::service::kmalloc, 10);
  sk_buff *skb = __alloc_skb(1024, GFP_ATOMIC, 0, -1);
  EXPECT_NE(skb, nullptr);
  kfree_skb(skb);
  kernel::clear_faults();
  kernel::fail_size(kernel::service::alloc_skb, 1024);
  EXPECT_EQ(__alloc_skb(1024, GFP_ATOMIC, 0, -1), nullptr);
  EXPECT_EQ(kernel::memory().live_objects, 0u);
}

TEST_F(kernel_skb, packet_header_sits_at_the_asked_alignment) {
  std::vector<std::uint8_t> bytes = kernel::ipv4_packet(0x0a000001, 0x0a000002, 6, 13);
  for (unsigned int misalign = 0; misalign < 4; ++misalign) {
    SCOPED_TRACE("misalign " + std::to_string(misalign));
    kernel::packet packet(bytes, misalign);
    sk_buff *skb = packet.skb();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(skb_network_header(skb)) % 4, misalign);
    EXPECT_EQ(skb->data, skb_network_header(skb));
    EXPECT_EQ(skb->len, bytes.size());
    EXPECT_EQ(skb->tail, skb->data + bytes.size());
    EXPECT_EQ(skb->end, skb->tail);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), skb->data));
  }
  EXPECT_THROW(kernel::packet(bytes, 4), std::invalid_argument);
}

TEST_F(kernel_skb, ipv4_packet_has_a_valid_minimal_header) {
  std::vector<std::uint8_t> bytes = kernel::ipv4_packet(0x0a000001, 0xc0a80102, 6, 4);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x45, 0, 0, 24, 0,   0,   0, 0, 64, 6, 0xaf, 0x35,
                                              10,   0, 0, 1,  192, 168, 1, 2, 0,  0, 0,    0}));
  // Over any header the ones' complement sum of its words, checksum
  // included, is all ones.
  for (auto [src, dst] :
       {std::pair<u32, u32>{0, 0}, {0xffffffff, 0xffffffff}, {0x7f000001, 0xe0000001}}) {
    std::vector<std::uint8_t> header = kernel::ipv4_packet(src, dst, 17, 1480);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2)
      sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    while (sum > 0xffff)
      sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu) << std::hex << src << " " << dst;
    EXPECT_EQ(header[2] << 8 | header[3], 1500);
  }
  EXPECT_THROW((void)kernel::ipv4_packet(1, 2, 17, 65536), std::invalid_argument);
}

} // namespace
