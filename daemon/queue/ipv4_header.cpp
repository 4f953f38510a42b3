#include "daemon/queue/ipv4_header.hpp"

namespace veskorind {

namespace {

constexpr std::size_t minimum_header = 20;

} // namespace

packet_view inspect(const queued_packet &packet) {
  packet_view view;
  if (packet.protocol != protocol_ipv4)
    return view;
  view.kind = packet_kind::malformed;
  std::span<const std::uint8_t> bytes = packet.network;
  if (bytes.size() < minimum_header || bytes[0] >> 4 != 4)
    return view;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  view.header_length = std::size_t{bytes[0] & 0x0fu} * 4;
  view.total_length = std::size_t{bytes[2]} << 8 | bytes[3];
  if (view.header_length < minimum_header || view.header_length > bytes.size() ||
      view.header_length > view.total_length)
    return view;
  view.kind = packet_kind::ipv4;
  return view;
}

} // namespace veskorind
