// IPv4 addresses, prefixes and ranges as the rule and control lines write
// them. Addresses are read by the C library (inet_pton) and written from a
// table of the 256 octets, as inet_ntop writes them; every value here is in
// host order.
#pragma once

#include "boundary/kernel.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct address_prefix {
  u32 address; // already masked
  u32 mask;
};

struct address_range {
  u32 low;
  u32 high; // included
};

// A dotted quad. Throws input_error naming the word.
[[nodiscard]] u32 parse_address(std::string_view word);
[[nodiscard]] std::string format_address(u32 address);

// Room that write_address may touch: the longest dotted quad (15 bytes)
// and one byte past it, which the table's four-byte copies may overwrite.
inline constexpr std::size_t address_room = 16;
// Writes the dotted quad at `out`, which has address_room bytes, and
// returns the end of the text.
char *write_address(char *out, u32 address);
// "A" or "A-B" as format_range writes it; `out` has 2 * address_room bytes.
char *write_range(char *out, u32 low, u32 high);

// "A", "A/LEN" or "A/MASK" (a dotted netmask), as -s and -d take them. The
// address is masked, as the packet filter stores it.
[[nodiscard]] address_prefix parse_prefix(std::string_view word);

// "A", "A-B" or "A/LEN", as control lines take them. A prefix with host
// bits set stands for the whole network. Throws input_error for a range
// that runs backwards.
[[nodiscard]] address_range parse_range(std::string_view word);
// "A" for a single address, otherwise "A-B".
[[nodiscard]] std::string format_range(u32 low, u32 high);
// The length of the prefix that [low, high] is exactly (0 to 32), or none.
[[nodiscard]] std::optional<unsigned> prefix_length(u32 low, u32 high);
// As people read a list: "A" for a single address, "A/LEN" for a range
// that is exactly a prefix, otherwise "A-B"; parse_range reads each back.
[[nodiscard]] std::string format_range_cidr(u32 low, u32 high);
