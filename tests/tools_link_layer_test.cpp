// Finding the IPv4 packet in a frame: the edges of each link header and of
// the IPv4 header that decide between a packet, another protocol and a
// malformed frame.
#include "captures/link_layer.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// A 20-byte IPv4 header of total length `total`, preceded by `link`.
bytes with_ipv4(bytes link, std::uint8_t version_and_length = 0x45, std::uint16_t total = 20) {
  // The total goes in high byte first at offsets 2 and 3, so 21 becomes 0x00, 0x15. In 0x45 the
  // upper half is version 4 and the lower half a header length of 5 words, 20 bytes.
  bytes header{version_and_length, 0, static_cast<std::uint8_t>(total >> 8),
               static_cast<std::uint8_t>(total)};
  // The header stays 20 bytes whatever length its first byte claims, which lets a case claim 24
  // bytes (0x46) or 16 (0x44). The remaining fields, checksum included, are zero.
  header.resize(20, 0);
  link.insert(link.end(), header.begin(), header.end());
  return link;
}

const bytes ethernet_ipv4{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0x08, 0x00};

struct frame_case {
  const char *name;
  int link_type;
  bytes frame;
  frame_kind kind;
  // Zero means the capture holds the whole frame.
  std::size_t wire_extra = 0; // bytes the wire held beyond the capture
};

class frames : public testing::TestWithParam<frame_case> {};

TEST_P(frames, are_told_apart) {
  const frame_case &c = GetParam();
  frame_contents contents = frame_ipv4(c.link_type, c.frame, c.frame.size() + c.wire_extra);
  EXPECT_EQ(contents.kind, c.kind);
  if (c.kind == frame_kind::ipv4) {
    EXPECT_EQ(contents.packet.size(), 20u);
    // The packet must point into the frame's own bytes rather than at a copy. Counting 20 back
    // from the end finds it for any link header, because with_ipv4 puts the IPv4 header last; a
    // new case with trailing bytes would break this.
    EXPECT_EQ(contents.packet.data(), c.frame.data() + (c.frame.size() - 20));
  }
}

// A total of 21 over 20 captured bytes is malformed when the wire held 20 too, but IPv4 when it
// held 21, since the capture merely cut it short; the packet is then the 20 bytes at hand.
// DLT_LOOP stores its family big-endian, so {2, 0, 0, 0} is not family 2 there. In
// ethernet_length_field, 0x0026 is below 0x0600 and hence a length, not a protocol.
INSTANTIATE_TEST_SUITE_P(
    cases, frames,
    testing::Values(
        frame_case{"ethernet", DLT_EN10MB, with_ipv4(ethernet_ipv4), frame_kind::ipv4},
        frame_case{"ethernet_arp", DLT_EN10MB,
                   bytes{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0x08, 0x06, 0, 1}, frame_kind::other},
        frame_case{"ethernet_length_field", DLT_EN10MB,
                   bytes{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0x00, 0x26, 0x42, 0x42, 3},
                   frame_kind::other},
        frame_case{"ethernet_runt", DLT_EN10MB, bytes{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0x08},
                   frame_kind::malformed},
        frame_case{"vlan_tag_cut", DLT_EN10MB,
                   bytes{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0x81, 0x00, 0, 1},
                   frame_kind::malformed},
        frame_case{
            "old_qinq", DLT_EN10MB,
            with_ipv4(bytes{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0x91, 0x00, 0, 1, 0x08, 0x00}),
            frame_kind::ipv4},
        frame_case{"sll2_cut", DLT_LINUX_SLL2, bytes{0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1},
                   frame_kind::malformed},
        frame_case{"raw_version_5", DLT_RAW, with_ipv4({}, 0x55), frame_kind::malformed},
        frame_case{"raw_empty", DLT_RAW, bytes{}, frame_kind::malformed},
        frame_case{"ipv4_linktype_ipv6", DLT_IPV4, with_ipv4({}, 0x65), frame_kind::malformed},
        frame_case{"null_other_family", DLT_NULL, with_ipv4({30, 0, 0, 0}), frame_kind::other},
        frame_case{"loop_little_endian", DLT_LOOP, with_ipv4({2, 0, 0, 0}), frame_kind::other},
        frame_case{"ipv4_19_bytes", DLT_RAW,
                   bytes{0x45, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                   frame_kind::malformed},
        frame_case{"header_beyond_total", DLT_RAW, with_ipv4({}, 0x46, 20), frame_kind::malformed},
        frame_case{"total_beyond_wire", DLT_RAW, with_ipv4({}, 0x45, 21), frame_kind::malformed},
        frame_case{"total_within_wire", DLT_RAW, with_ipv4({}, 0x45, 21), frame_kind::ipv4, 1},
        frame_case{"header_shorter_than_20", DLT_RAW, with_ipv4({}, 0x44, 20),
                   frame_kind::malformed}),
    [](const testing::TestParamInfo<frame_case> &info) { return std::string(info.param.name); });

TEST(link_layer_test, replays_only_the_link_types_it_knows) {
  for (int known :
       {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_IPV4, DLT_NULL, DLT_LOOP})
    EXPECT_TRUE(link_type_supported(known)) << known;
  // 802.11 is a link type libpcap can name, yet frames of it are not replayed. Its name must still
  // come out, with the number, for a type that is not supported.
  EXPECT_FALSE(link_type_supported(DLT_IEEE802_11));
  EXPECT_EQ(link_type_name(DLT_IEEE802_11), "IEEE802_11 (105)");
}

// Linux cooked captures carry the kernel's packet type: 4 is a packet the
// host sent, 0 to 3 one it received; other link types tell no direction.
TEST(link_layer_test, cooked_frames_tell_their_direction) {
  struct direction_case {
    int link_type;
    bytes link;
    frame_direction direction;
  };
  const bytes sll_to_host{0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00};
  bytes sll_sent = sll_to_host;
  sll_sent[1] = 4;
  const bytes sll2_to_host{0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  bytes sll2_sent = sll2_to_host;
  sll2_sent[10] = 4;
  bytes sll2_other = sll2_to_host;
  sll2_other[10] = 3; // to another host, seen in promiscuous mode
  for (const direction_case &c :
       {direction_case{DLT_LINUX_SLL, sll_to_host, frame_direction::incoming},
        direction_case{DLT_LINUX_SLL, sll_sent, frame_direction::outgoing},
        direction_case{DLT_LINUX_SLL2, sll2_to_host, frame_direction::incoming},
        direction_case{DLT_LINUX_SLL2, sll2_sent, frame_direction::outgoing},
        direction_case{DLT_LINUX_SLL2, sll2_other, frame_direction::incoming},
        direction_case{DLT_EN10MB, ethernet_ipv4, frame_direction::unknown}}) {
    const bytes frame = with_ipv4(c.link);
    SCOPED_TRACE(testing::PrintToString(frame));
    const frame_contents contents = frame_ipv4(c.link_type, frame, frame.size());
    EXPECT_EQ(contents.kind, frame_kind::ipv4);
    EXPECT_EQ(contents.direction, c.direction);
  }
}

} // namespace
