// The tests of a rule beyond the IPv4 header's addresses and protocol: the
// interfaces a packet passes, and the header of its transport protocol
// (ports, TCP flags, ICMP type and code), read as the kernel's tcp, udp,
// icmp and multiport matches read them.
//
// Only the first fragment of a packet has a transport header: any other
// matches none of its tests. A header that the packet cuts short drops the
// packet, as the kernel drops such a packet at the match that reads it.
#include "kernel/filter.hpp"

#include <algorithm>
#include <cstring>

namespace kernel::packet_filter {

namespace {

constexpr u8 protocol_icmp = 1;
constexpr u8 protocol_tcp = 6;
constexpr u8 protocol_udp = 17;

// Bytes of each header that its match reads.
constexpr unsigned int tcp_header = 20;
constexpr unsigned int udp_header = 8;
constexpr unsigned int icmp_header = 8;
constexpr unsigned int ports_header = 4;
constexpr unsigned int tcp_flags_at = 13;

constexpr std::size_t interface_name_max = 15;

bool interface_of(const kernel::interface_part &wanted, interface_entry &entry) {
  std::string_view name = wanted.name;
  entry.invert = wanted.invert;
  if (name.empty())
    return !wanted.invert;
  entry.prefix = name.back() == '+';
  if (entry.prefix)
    name.remove_suffix(1);
  if (name.size() > interface_name_max)
    return false;
  std::copy(name.begin(), name.end(), entry.name.begin());
  entry.length = static_cast<u8>(name.size());
  return true;
}

bool is_port_protocol(u8 protocol) {
  return protocol == protocol_tcp || protocol == protocol_udp;
}

port_entry port_of(const kernel::port_range &range) {
  return {range.low, range.high};
}

bool multiport_of(const kernel::multiport_part &wanted, transport_entry &entry) {
  std::size_t counted = 0;
  for (const kernel::port_range &range : wanted.ports)
    counted += range.low == range.high ? 1 : 2;
  if (counted > kernel::max_multiport || wanted.ports.empty())
    return false;
  entry.multiport_side = wanted.side;
  entry.invert_multiport = wanted.invert;
  entry.multiport_count = static_cast<u8>(wanted.ports.size());
  std::transform(wanted.ports.begin(), wanted.ports.end(), entry.multiport.begin(), port_of);
  return true;
}

bool header_of(const kernel::transport_part &wanted, u8 protocol, transport_entry &entry) {
  const bool ports = wanted.sport || wanted.dport;
  if (!wanted.header)
    return !ports && !wanted.tcp_flags && !wanted.icmp;
  entry.header = protocol;
  if (ports && !is_port_protocol(protocol))
    return false;
  if (wanted.tcp_flags && protocol != protocol_tcp)
    return false;
  if (wanted.icmp && protocol != protocol_icmp)
    return false;
  if (protocol != protocol_tcp && protocol != protocol_udp && protocol != protocol_icmp)
    return false;
  entry.has_sport = wanted.sport.has_value();
  entry.has_dport = wanted.dport.has_value();
  entry.sport = port_of(wanted.sport.value_or(kernel::port_range{}));
  entry.dport = port_of(wanted.dport.value_or(kernel::port_range{}));
  entry.invert_sport = wanted.invert_sport;
  entry.invert_dport = wanted.invert_dport;
  entry.has_flags = wanted.tcp_flags.has_value();
  entry.invert_flags = wanted.invert_tcp_flags;
  if (wanted.tcp_flags) {
    entry.flags_mask = wanted.tcp_flags->first;
    entry.flags = wanted.tcp_flags->second;
  }
  if (protocol == protocol_icmp) {
    // A bare -m icmp matches every type.
    const kernel::transport_part::icmp_type type =
        wanted.icmp.value_or(kernel::transport_part::icmp_type{});
    entry.has_icmp = true;
    entry.invert_icmp = wanted.invert_icmp;
    entry.icmp_type = type.type;
    entry.icmp_code_low = type.code_low;
    entry.icmp_code_high = type.code_high;
  }
  return true;
}

bool tests_interface(const interface_entry &wanted) {
  return wanted.length != 0 || wanted.invert;
}

bool interface_matches(const interface_entry &wanted, std::string_view name) {
  const std::string_view asked(wanted.name.data(), wanted.length);
  const bool same = wanted.prefix ? name.starts_with(asked) : name == asked;
  return same != wanted.invert;
}

// The header bytes at `protoff`, when the packet holds `size` of them.
const unsigned char *header_at(const sk_buff *skb, unsigned int protoff, unsigned int size) {
  const unsigned char *network = skb_network_header(skb);
  const auto held = static_cast<std::size_t>(skb->tail - network);
  if (held < protoff || held - protoff < size)
    return nullptr;
  return network + protoff;
}

u16 port_at(const unsigned char *header, unsigned int at) {
  return static_cast<u16>(header[at] << 8 | header[at + 1]);
}

bool in_range(const port_entry &range, u16 port) {
  return port >= range.low && port <= range.high;
}

bool multiport_matches(const transport_entry &t, u16 sport, u16 dport) {
  const auto *end = t.multiport.begin() + t.multiport_count;
  const bool any = std::any_of(t.multiport.begin(), end, [&](const port_entry &range) {
    switch (t.multiport_side) {
    case kernel::port_side::source:
      return in_range(range, sport);
    case kernel::port_side::destination:
      return in_range(range, dport);
    case kernel::port_side::either:
      return in_range(range, sport) || in_range(range, dport);
    case kernel::port_side::none:
      break;
    }
    return false;
  });
  return any != t.invert_multiport;
}

// The match of the rule's protocol: ports and flags, or type and code.
bool header_matches(const transport_entry &t, const sk_buff *skb, int offset, unsigned int protoff,
                    bool *hotdrop) {
  if (offset != 0) {
    // A TCP fragment at offset 1 would overwrite the flags of the first.
    if (t.header == protocol_tcp && offset == 1)
      *hotdrop = true;
    return false;
  }
  const unsigned int size = t.header == protocol_tcp   ? tcp_header
                            : t.header == protocol_udp ? udp_header
                                                       : icmp_header;
  const unsigned char *h = header_at(skb, protoff, size);
  if (h == nullptr) {
    *hotdrop = true;
    return false;
  }
  if (t.header == protocol_icmp) {
    const bool type = t.icmp_type == 0xff ||
                      (h[0] == t.icmp_type && h[1] >= t.icmp_code_low && h[1] <= t.icmp_code_high);
    return type != t.invert_icmp;
  }
  if (t.has_sport && in_range(t.sport, port_at(h, 0)) == t.invert_sport)
    return false;
  if (t.has_dport && in_range(t.dport, port_at(h, 2)) == t.invert_dport)
    return false;
  if (t.has_flags && ((h[tcp_flags_at] & t.flags_mask) == t.flags) == t.invert_flags)
    return false;
  return true;
}

bool ports_match(const transport_entry &t, const sk_buff *skb, int offset, unsigned int protoff,
                 bool *hotdrop) {
  if (offset != 0)
    return false;
  const unsigned char *h = header_at(skb, protoff, ports_header);
  if (h == nullptr) {
    *hotdrop = true;
    return false;
  }
  return multiport_matches(t, port_at(h, 0), port_at(h, 2));
}

} // namespace

bool transport_of(const kernel::rule_spec &wanted, transport_entry &entry) {
  const kernel::transport_part &asked = wanted.transport;
  entry = transport_entry{};
  if (!interface_of(asked.in, entry.in) || !interface_of(asked.out, entry.out))
    return false;
  const u8 protocol = wanted.ip.invert_protocol ? 0 : wanted.ip.protocol;
  if (!header_of(asked, protocol, entry))
    return false;
  if (asked.multiport.side != kernel::port_side::none &&
      (!is_port_protocol(protocol) || !multiport_of(asked.multiport, entry)))
    return false;
  // "+" alone names every interface, and so tests nothing.
  entry.active = entry.header != 0 || entry.multiport_side != kernel::port_side::none ||
                 tests_interface(entry.in) || tests_interface(entry.out);
  return true;
}

bool transport_matches(const transport_entry &t, const sk_buff *skb, int offset,
                       unsigned int protoff, const kernel::packet_interfaces &devices,
                       bool *hotdrop) {
  if (tests_interface(t.in) && !interface_matches(t.in, devices.in))
    return false;
  if (tests_interface(t.out) && !interface_matches(t.out, devices.out))
    return false;
  if (t.header != 0 && !header_matches(t, skb, offset, protoff, hotdrop))
    return false;
  if (t.multiport_side != kernel::port_side::none && !ports_match(t, skb, offset, protoff, hotdrop))
    return false;
  return true;
}

} // namespace kernel::packet_filter
