#include "daemon/core/packet_path.hpp"

#include "daemon/queue/ipv4_header.hpp"

#include <algorithm>

namespace veskorind {

namespace {

// The longest packet an IPv4 header can announce.
constexpr std::size_t largest_packet = 65535;

} // namespace

packet_path::packet_path(hook_chains chains) : chains_(chains), bytes_(largest_packet, 0) {}

verdict packet_path::filter(const queued_packet &packet, queue_stats &stats) {
  ++stats.packets;
  packet_view view = inspect(packet);
  if (view.kind != packet_kind::ipv4) {
    ++(view.kind == packet_kind::not_ipv4 ? stats.not_ipv4 : stats.malformed);
    ++stats.accepted;
    return verdict::accept;
  }
  // The filter sees the packet at its full length, so that byte counters
  // count what the header announces; past the copied bytes it holds zeros.
  std::span<const std::uint8_t> copied =
      packet.network.first(std::min(packet.network.size(), view.total_length));
  std::copy(copied.begin(), copied.end(), bytes_.begin());
  skb_->assign(std::span<const std::uint8_t>(bytes_).first(view.total_length));
  unsigned int decision = kernel::filter_packet(
      chain_of(packet.from), skb_->skb(), {.in = packet.in_interface, .out = packet.out_interface});
  std::fill_n(bytes_.begin(), copied.size(), 0);
  if (decision == NF_DROP) {
    ++stats.dropped;
    return verdict::drop;
  }
  ++stats.accepted;
  return verdict::accept;
}

kernel::chain_handle packet_path::chain_of(hook from) const {
  switch (from) {
  case hook::input:
    return chains_.input;
  case hook::forward:
    return chains_.forward;
  case hook::output:
    return chains_.output;
  case hook::prerouting:
  case hook::postrouting:
    break;
  }
  return chains_.other;
}

} // namespace veskorind
