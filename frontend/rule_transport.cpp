#include "frontend/rule_transport.hpp"

#include "frontend/input_error.hpp"
#include "frontend/words.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <optional>

namespace {

// A decimal number of at most `largest`, or none.
std::optional<unsigned> small_number(std::string_view word, unsigned largest) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || value > largest)
    return std::nullopt;
  return value;
}

u16 parse_port(std::string_view word, std::string_view whole, std::string_view option) {
  std::optional<unsigned> port = small_number(word, 0xffff);
  if (!port)
    throw input_error(
        fmt::format("{} takes port numbers (0 to 65535) or ranges A:B, not '{}'", option, whole));
  return static_cast<u16>(*port);
}

struct flag_name {
  const char *name;
  u8 bits;
};

constexpr flag_name flag_names[] = {
    {"FIN", 0x01}, {"SYN", 0x02}, {"RST", 0x04}, {"PSH", 0x08},
    {"ACK", 0x10}, {"URG", 0x20}, {"ALL", 0x3f}, {"NONE", 0x00},
};

struct icmp_name {
  const char *name;
  u8 type;
  int code; // -1: every code
};

constexpr icmp_name icmp_names[] = {
    {"any", 255, -1},
    {"echo-reply", 0, -1},
    {"pong", 0, -1},
    {"destination-unreachable", 3, -1},
    {"network-unreachable", 3, 0},
    {"host-unreachable", 3, 1},
    {"protocol-unreachable", 3, 2},
    {"port-unreachable", 3, 3},
    {"fragmentation-needed", 3, 4},
    {"source-route-failed", 3, 5},
    {"network-unknown", 3, 6},
    {"host-unknown", 3, 7},
    {"network-prohibited", 3, 9},
    {"host-prohibited", 3, 10},
    {"TOS-network-unreachable", 3, 11},
    {"TOS-host-unreachable", 3, 12},
    {"communication-prohibited", 3, 13},
    {"host-precedence-violation", 3, 14},
    {"precedence-cutoff", 3, 15},
    {"source-quench", 4, -1},
    {"redirect", 5, -1},
    {"network-redirect", 5, 0},
    {"host-redirect", 5, 1},
    {"TOS-network-redirect", 5, 2},
    {"TOS-host-redirect", 5, 3},
    {"echo-request", 8, -1},
    {"ping", 8, -1},
    {"router-advertisement", 9, -1},
    {"router-solicitation", 10, -1},
    {"time-exceeded", 11, -1},
    {"ttl-exceeded", 11, -1},
    {"ttl-zero-during-transit", 11, 0},
    {"ttl-zero-during-reassembly", 11, 1},
    {"parameter-problem", 12, -1},
    {"ip-header-bad", 12, 0},
    {"required-option-missing", 12, 1},
    {"timestamp-request", 13, -1},
    {"timestamp-reply", 14, -1},
    {"address-mask-request", 17, -1},
    {"address-mask-reply", 18, -1},
};

kernel::transport_part::icmp_type icmp_of(u8 type, int code) {
  if (code < 0)
    return {type, 0, 255};
  return {type, static_cast<u8>(code), static_cast<u8>(code)};
}

} // namespace

kernel::port_range parse_port_range(std::string_view word, std::string_view option) {
  std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) {
    u16 port = parse_port(word, word, option);
    return {port, port};
  }
  std::string_view low = word.substr(0, colon);
  std::string_view high = word.substr(colon + 1);
  kernel::port_range range;
  if (!low.empty())
    range.low = parse_port(low, word, option);
  if (!high.empty())
    range.high = parse_port(high, word, option);
  if (low.empty() && high.empty())
    throw input_error(
        fmt::format("{} takes port numbers (0 to 65535) or ranges A:B, not '{}'", option, word));
  if (range.low > range.high)
    throw input_error(fmt::format("{}: the range '{}' starts above its end", option, word));
  return range;
}

std::vector<kernel::port_range> parse_port_list(std::string_view word, std::string_view option) {
  std::vector<kernel::port_range> ports;
  std::size_t counted = 0;
  for (std::size_t start = 0;;) {
    std::size_t comma = word.find(',', start);
    std::string_view item = word.substr(start, comma - start);
    if (item.empty())
      throw input_error(fmt::format("{}: an empty port in '{}'", option, word));
    ports.push_back(parse_port_range(item, option));
    counted += ports.back().low == ports.back().high ? 1 : 2;
    if (counted > kernel::max_multiport)
      throw input_error(fmt::format("{} takes at most {} ports (a range counts as two), not '{}'",
                                    option, kernel::max_multiport, word));
    if (comma == std::string_view::npos)
      return ports;
    start = comma + 1;
  }
}

u8 parse_tcp_flags(std::string_view word, std::string_view option) {
  u8 bits = 0;
  for (std::size_t start = 0;;) {
    std::size_t comma = word.find(',', start);
    std::string name(word.substr(start, comma - start));
    for (char &c : name)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const flag_name *found = nullptr;
    for (const flag_name &flag : flag_names)
      if (name == flag.name)
        found = &flag;
    if (found == nullptr)
      throw input_error(
          fmt::format("{}: unknown flag '{}' (flags: SYN, ACK, FIN, RST, URG, PSH, ALL, NONE)",
                      option, word.substr(start, comma - start)));
    bits |= found->bits;
    if (comma == std::string_view::npos)
      return bits;
    start = comma + 1;
  }
}

kernel::transport_part::icmp_type parse_icmp_type(std::string_view word) {
  std::string name = lower_case(word);
  for (const icmp_name &known : icmp_names)
    if (name == lower_case(known.name))
      return icmp_of(known.type, known.code);
  std::size_t slash = word.find('/');
  std::optional<unsigned> type = small_number(word.substr(0, slash), 255);
  std::optional<unsigned> code = slash == std::string_view::npos
                                     ? std::optional<unsigned>(0)
                                     : small_number(word.substr(slash + 1), 255);
  if (!type || !code)
    throw input_error(fmt::format(
        "--icmp-type takes a type's name (echo-request, ...), a number or TYPE/CODE, not '{}'",
        word));
  return icmp_of(static_cast<u8>(*type),
                 slash == std::string_view::npos ? -1 : static_cast<int>(*code));
}

std::string parse_interface(std::string_view word, std::string_view option) {
  constexpr std::size_t longest = 15;
  std::string_view name = word.ends_with('+') ? word.substr(0, word.size() - 1) : word;
  if (name.size() > longest)
    throw input_error(
        fmt::format("{}: interface name '{}' is longer than {} characters", option, word, longest));
  if (word.find_first_of("/:") != std::string_view::npos)
    throw input_error(fmt::format("{}: '{}' cannot name an interface", option, word));
  return std::string(word);
}
