// Control and notification records in the two layouts that front ends meet:
//  - the platform's layout, for files and pipes: op, id and expiry
//    little-endian, low and high big-endian, written and read byte by byte
//    so that the result is the same on any machine;
//  - this machine's own layout, as the hosted module reads and writes
//    records (veskorin_msg).
#pragma once

#include "notify/record.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr std::size_t record_size = sizeof(veskorin_msg);

// One record, addresses in host order.
struct record {
  u32 op = VESKORIN_OP_ADD;
  u32 id = 0;
  u32 low = 0;
  u32 high = 0;
  u32 expiry = 0;
  friend bool operator==(const record &, const record &) = default;
};

struct decoded_records {
  std::vector<record> records;
  std::size_t trailing = 0; // bytes after the last whole record
};

[[nodiscard]] std::vector<std::uint8_t> encode_platform(std::span<const record> records);
[[nodiscard]] decoded_records decode_platform(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::vector<std::uint8_t> encode_native(std::span<const record> records);
[[nodiscard]] decoded_records decode_native(std::span<const std::uint8_t> bytes);

// "add", "del", or "op N" for any other value.
[[nodiscard]] std::string op_name(u32 op);

// The record as a control line: "add 7 10.1.2.0-10.1.2.255".
[[nodiscard]] std::string format_control_line(const record &r);
