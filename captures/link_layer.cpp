#include "captures/link_layer.hpp"

#include <pcap/pcap.h>

#include <fmt/format.h>

#include <optional>

namespace {

constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_vlan = 0x8100;
constexpr std::uint16_t ethertype_qinq = 0x88a8;
constexpr std::uint16_t ethertype_qinq_old = 0x9100;
constexpr std::uint32_t family_inet = 2; // AF_INET on every system that writes DLT_NULL
constexpr std::size_t ipv4_min_header = 20;

std::uint16_t big16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t big32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

std::uint32_t little32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// Where the network header begins, once the link header has been read.
struct network_start {
  frame_kind kind;
  std::size_t offset = 0;
};

constexpr network_start not_ipv4{frame_kind::other};
constexpr network_start cut_short{frame_kind::malformed};

// Reads the ethertype at `type_at`, whose payload starts at `payload_at`.
// A VLAN tag in its place stands at the start of the payload: two bytes of
// tag control, then the ethertype of what follows the tag.
network_start by_ethertype(std::span<const std::uint8_t> frame, std::size_t type_at,
                           std::size_t payload_at) {
  for (;;) {
    if (frame.size() < type_at + 2 || frame.size() < payload_at)
      return cut_short;
    std::uint16_t type = big16(frame, type_at);
    if (type == ethertype_ipv4)
      return {frame_kind::ipv4, payload_at};
    if (type != ethertype_vlan && type != ethertype_qinq && type != ethertype_qinq_old)
      return not_ipv4;
    type_at = payload_at + 2;
    payload_at += 4;
  }
}

network_start raw_ip(std::span<const std::uint8_t> frame) {
  if (frame.empty())
    return cut_short;
  switch (frame[0] >> 4) {
  case 4:
    return {frame_kind::ipv4, 0};
  case 6:
    return not_ipv4;
  default:
    return cut_short;
  }
}

network_start bsd_loopback(std::span<const std::uint8_t> frame, bool network_order) {
  if (frame.size() < 4)
    return cut_short;
  // DLT_NULL holds the family in the byte order of the machine that wrote
  // the capture, which need not be this one.
  bool inet = network_order ? big32(frame, 0) == family_inet
                            : little32(frame, 0) == family_inet || big32(frame, 0) == family_inet;
  return inet ? network_start{frame_kind::ipv4, 4} : not_ipv4;
}

network_start find_network_header(int link_type, std::span<const std::uint8_t> frame) {
  switch (link_type) {
  case DLT_EN10MB: // destination, source, ethertype
    return by_ethertype(frame, 12, 14);
  case DLT_LINUX_SLL: // packet type, address type and length, address, protocol
    return by_ethertype(frame, 14, 16);
  case DLT_LINUX_SLL2: // protocol first, then interface, address type, address
    return by_ethertype(frame, 0, 20);
  case DLT_RAW:
    return raw_ip(frame);
  case DLT_IPV4:
    return {frame_kind::ipv4, 0};
  case DLT_NULL:
    return bsd_loopback(frame, false);
  case DLT_LOOP:
    return bsd_loopback(frame, true);
  default:
    return not_ipv4;
  }
}

// Linux cooked captures carry the kernel's packet type: to this host,
// broadcast, multicast, to another host, or sent by this host.
constexpr std::uint16_t packet_outgoing = 4;

frame_direction cooked_direction(int link_type, std::span<const std::uint8_t> frame) {
  std::size_t at = link_type == DLT_LINUX_SLL ? 0 : 10;
  if (link_type != DLT_LINUX_SLL && link_type != DLT_LINUX_SLL2)
    return frame_direction::unknown;
  if (frame.size() < at + 2)
    return frame_direction::unknown;
  std::uint16_t type = link_type == DLT_LINUX_SLL ? big16(frame, at) : frame[at];
  if (type == packet_outgoing)
    return frame_direction::outgoing;
  return type < packet_outgoing ? frame_direction::incoming : frame_direction::unknown;
}

// Where the network header of an untagged Ethernet frame carrying IPv4,
// or of a raw IPv4 packet, begins: read directly, with no walk of tags;
// none for every other frame, which find_network_header reads.
std::optional<std::size_t> direct_ipv4_offset(int link_type, std::span<const std::uint8_t> frame) {
  switch (link_type) {
  case DLT_EN10MB:
    if (frame.size() >= 14 && frame[12] == 0x08 && frame[13] == 0x00)
      return 14;
    return std::nullopt;
  case DLT_RAW:
    if (!frame.empty() && frame[0] >> 4 == 4)
      return 0;
    return std::nullopt;
  case DLT_IPV4:
    return 0;
  default:
    return std::nullopt;
  }
}

frame_contents read_frame(int link_type, std::span<const std::uint8_t> frame,
                          std::size_t wire_length) {
  std::optional<std::size_t> direct = direct_ipv4_offset(link_type, frame);
  network_start start{frame_kind::ipv4, direct.value_or(0)};
  if (!direct)
    start = find_network_header(link_type, frame);
  if (start.kind != frame_kind::ipv4)
    return {start.kind, frame_direction::unknown, {}, 0};
  std::span<const std::uint8_t> packet = frame.subspan(std::min(start.offset, frame.size()));
  if (packet.size() < ipv4_min_header || packet[0] >> 4 != 4)
    return {frame_kind::malformed, frame_direction::unknown, {}, 0};
  std::size_t header_length = std::size_t{packet[0] & 0x0fu} * 4;
  std::size_t total_length = big16(packet, 2);
  std::size_t on_wire = wire_length > start.offset ? wire_length - start.offset : 0;
  if (header_length < ipv4_min_header || total_length < header_length || total_length > on_wire)
    return {frame_kind::malformed, frame_direction::unknown, {}, 0};
  return {frame_kind::ipv4, frame_direction::unknown, packet, total_length};
}

} // namespace

bool link_type_supported(int link_type) {
  switch (link_type) {
  case DLT_EN10MB:
  case DLT_LINUX_SLL:
  case DLT_LINUX_SLL2:
  case DLT_RAW:
  case DLT_IPV4:
  case DLT_NULL:
  case DLT_LOOP:
    return true;
  default:
    return false;
  }
}

std::string link_type_name(int link_type) {
  const char *name = pcap_datalink_val_to_name(link_type);
  return fmt::format("{} ({})", name ? name : "unknown", link_type);
}

frame_contents frame_ipv4(int link_type, std::span<const std::uint8_t> frame,
                          std::size_t wire_length) {
  frame_contents contents = read_frame(link_type, frame, wire_length);
  contents.direction = cooked_direction(link_type, frame);
  return contents;
}
