/*
 * Turns records into bytes and back in two layouts, and into the words of a control line. The
 * platform pair moves one byte at a time through the put and get helpers, so this machine's byte
 * order does not matter to it; the native pair copies whole veskorin_msg structures. Both decoders
 * cut their input into pieces of record_size and count the bytes left over instead of failing on
 * them, so a caller has to look at trailing itself.
 */
#include "frontend/records.hpp"

#include "frontend/address.hpp"

#include <fmt/format.h>

#include <cstring>

namespace {

void put_little(std::vector<std::uint8_t> &out, u32 word) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(word >> shift));
}

void put_big(std::vector<std::uint8_t> &out, u32 word) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(word >> shift));
}

u32 get_little(const std::uint8_t *at) {
  // Each byte is widened before its shift: a plain uint8_t would become an int, which cannot hold
  // a top byte of 0x80 or more shifted by 24.
  return u32{at[0]} | u32{at[1]} << 8 | u32{at[2]} << 16 | u32{at[3]} << 24;
}

u32 get_big(const std::uint8_t *at) {
  return u32{at[0]} << 24 | u32{at[1]} << 16 | u32{at[2]} << 8 | u32{at[3]};
}

} // namespace

std::vector<std::uint8_t> encode_platform(std::span<const record> records) {
  std::vector<std::uint8_t> out;
  out.reserve(records.size() * record_size);
  for (const record &r : records) {
    put_little(out, r.op);
    put_little(out, r.id);
    put_big(out, r.low);
    put_big(out, r.high);
    put_little(out, r.expiry);
  }
  return out;
}

decoded_records decode_platform(std::span<const std::uint8_t> bytes) {
  decoded_records result;
  // The division drops a cut record: with 20-byte records, 47 bytes give two and leave 7 in
  // trailing.
  std::size_t whole = bytes.size() / record_size;
  for (std::size_t k = 0; k < whole; ++k) {
    const std::uint8_t *at = bytes.data() + k * record_size;
    result.records.push_back(record{.op = get_little(at),
                                    .id = get_little(at + 4),
                                    .low = get_big(at + 8),
                                    .high = get_big(at + 12),
                                    .expiry = get_little(at + 16)});
  }
  result.trailing = bytes.size() % record_size;
  return result;
}

std::vector<std::uint8_t> encode_native(std::span<const record> records) {
  std::vector<std::uint8_t> out(records.size() * record_size);
  for (std::size_t k = 0; k < records.size(); ++k) {
    const record &r = records[k];
    veskorin_msg msg = veskorin_msg_build(r.op, r.id, r.low, r.high, r.expiry);
    std::memcpy(out.data() + k * record_size, &msg, record_size);
  }
  return out;
}

decoded_records decode_native(std::span<const std::uint8_t> bytes) {
  decoded_records result;
  std::size_t whole = bytes.size() / record_size;
  for (std::size_t k = 0; k < whole; ++k) {
    veskorin_msg msg;
    // Copied out rather than cast, since the bytes need not be aligned for a veskorin_msg.
    std::memcpy(&msg, bytes.data() + k * record_size, record_size);
    result.records.push_back(record{.op = msg.op,
                                    .id = msg.id,
                                    .low = ntohl(msg.low),
                                    .high = ntohl(msg.high),
                                    .expiry = msg.expiry});
  }
  result.trailing = bytes.size() % record_size;
  return result;
}

std::string op_name(u32 op) {
  if (op == VESKORIN_OP_ADD)
    return "add";
  if (op == VESKORIN_OP_DEL)
    return "del";
  return fmt::format("op {}", op);
}

std::string format_control_line(const record &r) {
  return fmt::format("{} {} {}", op_name(r.op), r.id, format_range(r.low, r.high));
}
