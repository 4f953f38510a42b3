// Finding the IPv4 packet in a captured frame, by the capture's link type:
// Ethernet (with any number of 802.1Q / 802.1ad tags), Linux cooked
// capture v1 and v2, raw IP, IPv4-only, and BSD loopback (DLT_NULL in
// either byte order, DLT_LOOP).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

enum class frame_kind {
  ipv4,      // an IPv4 packet with a sound header
  other,     // a frame that carries something else
  malformed, // a frame or IPv4 header cut short or inconsistent
};

// Which way a frame went, as far as its capture tells: a host's capture
// also holds the packets it sent.
enum class frame_direction : std::uint8_t { unknown, incoming, outgoing };

struct frame_contents {
  frame_kind kind = frame_kind::other;
  // As the link header marks it (Linux cooked captures' packet type).
  frame_direction direction = frame_direction::unknown;
  // For ipv4: the packet from its first header byte to the end of the
  // capture, and its total length as its header gives it.
  std::span<const std::uint8_t> packet;
  std::size_t total_length = 0;
};

[[nodiscard]] bool link_type_supported(int link_type);
// Name and number, for messages: "EN10MB (1)".
[[nodiscard]] std::string link_type_name(int link_type);

// The IPv4 packet in `frame`, whose original length on the wire was
// `wire_length` (at least frame.size()). A header is sound when it has
// version 4, at least 20 bytes captured, a header length of at least 20
// bytes within its total length, and no total length beyond the bytes
// the frame had on the wire.
[[nodiscard]] frame_contents frame_ipv4(int link_type, std::span<const std::uint8_t> frame,
                                        std::size_t wire_length);
