#include "frontend/address.hpp"

#include "frontend/input_error.hpp"
#include "frontend/words.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

// An octet's decimal digits followed by a dot, and how many digits there
// are: writing copies all four bytes and moves on by the digits and the dot
// (or, for the last octet, the digits alone).
struct octet_text {
  std::array<char, 4> text;
  std::uint8_t digits;
};

// Filled at compile time: 7 is held as "7." with one digit, 192 as "192." with three.
constexpr std::array<octet_text, 256> octet_table = [] {
  std::array<octet_text, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    octet_text &octet = table[value];
    std::size_t at = 0;
    if (value >= 100)
      octet.text[at++] = static_cast<char>('0' + value / 100);
    // Tests the whole value and not the digit, so that the middle zero of 105 is written.
    if (value >= 10)
      octet.text[at++] = static_cast<char>('0' + value / 10 % 10);
    octet.text[at++] = static_cast<char>('0' + value % 10);
    octet.text[at] = '.';
    octet.digits = static_cast<std::uint8_t>(at);
  }
  return table;
}();

// The mask on `value` lets write_address() pass the shifted address without clearing the higher
// octets.
char *write_octet(char *out, u32 value, bool last) {
  const octet_text &octet = octet_table[value & 0xff];
  // A fixed four bytes are copied whatever the octet's length; the surplus is overwritten by the
  // next piece or lies past the returned end.
  std::memcpy(out, octet.text.data(), octet.text.size());
  return out + octet.digits + (last ? 0 : 1);
}

std::optional<u32> read_address(std::string_view word) {
  in_addr parsed{};
  // The C library would stop at a NUL byte and read what comes before it.
  if (word.find('\0') != std::string_view::npos)
    return std::nullopt;
  if (inet_pton(AF_INET, std::string(word).c_str(), &parsed) != 1)
    return std::nullopt;
  return ntohl(parsed.s_addr);
}

// `length` must be at most 32. Zero has its own case because shifting a 32-bit value by 32 is
// undefined; 24 gives 0xffffff00.
u32 mask_of_length(u32 length) {
  return length == 0 ? 0 : ~u32{0} << (32 - length);
}

// A prefix length (0 to 32) or a dotted netmask with contiguous ones.
u32 parse_mask(std::string_view word, std::string_view whole) {
  if (word.find('.') != std::string_view::npos) {
    std::optional<u32> mask = read_address(word);
    if (!mask || (~*mask & (~*mask + 1)) != 0)
      throw input_error(fmt::format("bad netmask '{}' in '{}'", word, whole));
    return *mask;
  }
  u32 length = 0;
  try {
    length = parse_u32(word, "the prefix length");
  } catch (const input_error &) {
    throw input_error(fmt::format("bad prefix length '{}' in '{}'", word, whole));
  }
  if (length > 32)
    throw input_error(fmt::format("prefix length '{}' in '{}' is beyond 32", word, whole));
  return mask_of_length(length);
}

// The word as a message can carry it: a NUL byte is shown as \0.
std::string printable(std::string_view word) {
  std::string text;
  for (char c : word)
    text += c == '\0' ? std::string("\\0") : std::string(1, c);
  return text;
}

} // namespace

u32 parse_address(std::string_view word) {
  std::optional<u32> address = read_address(word);
  if (!address)
    throw input_error(fmt::format("bad address '{}'", printable(word)));
  return *address;
}

char *write_address(char *out, u32 address) {
  out = write_octet(out, address >> 24, false);
  out = write_octet(out, address >> 16, false);
  out = write_octet(out, address >> 8, false);
  return write_octet(out, address, true);
}

char *write_range(char *out, u32 low, u32 high) {
  out = write_address(out, low);
  if (low == high)
    return out;
  *out++ = '-';
  return write_address(out, high);
}

std::string format_address(u32 address) {
  char text[address_room];
  return {text, write_address(text, address)};
}

address_prefix parse_prefix(std::string_view word) {
  std::size_t slash = word.find('/');
  if (slash == std::string_view::npos)
    return {parse_address(word), ~u32{0}};
  u32 address = parse_address(word.substr(0, slash));
  u32 mask = parse_mask(word.substr(slash + 1), word);
  return {address & mask, mask};
}

address_range parse_range(std::string_view word) {
  if (word.find('/') != std::string_view::npos) {
    address_prefix prefix = parse_prefix(word);
    return {prefix.address, prefix.address | ~prefix.mask};
  }
  std::size_t dash = word.find('-');
  if (dash == std::string_view::npos) {
    u32 address = parse_address(word);
    return {address, address};
  }
  u32 low = parse_address(word.substr(0, dash));
  u32 high = parse_address(word.substr(dash + 1));
  if (low > high)
    throw input_error(fmt::format("range '{}' runs backwards", word));
  return {low, high};
}

std::string format_range(u32 low, u32 high) {
  // The second address starts at most 16 bytes in (15 and the dash), so its own 16 bytes still
  // fit.
  char text[2 * address_room];
  return {text, write_range(text, low, high)};
}

std::optional<unsigned> prefix_length(u32 low, u32 high) {
  if (low > high)
    return std::nullopt;
  u32 host = low ^ high;
  // The host part is a run of ones from bit 0 up, and low has none of it.
  if ((host & (host + 1)) != 0 || (low & host) != 0)
    return std::nullopt;
  return 32 - static_cast<unsigned>(std::popcount(host));
}

std::string format_range_cidr(u32 low, u32 high) {
  std::optional<unsigned> length = prefix_length(low, high);
  if (!length || *length == 32)
    return format_range(low, high);
  return fmt::format("{}/{}", format_address(low), *length);
}
