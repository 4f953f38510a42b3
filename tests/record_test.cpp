// The 20-byte record byte for byte: building notification records, reading
// control records, and the datagram layout of back-to-back records.
#include "notify/record.hpp"
#include "tests/fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using testbed::addr;

std::array<std::uint8_t, sizeof(veskorin_msg)> bytes_of(const veskorin_msg &msg) {
  std::array<std::uint8_t, sizeof(veskorin_msg)> out;
  std::memcpy(out.data(), &msg, sizeof(msg));
  return out;
}

// Put 10.1.2.0 to 10.1.2.255 into list 7, then delete 10.9.9.9 from list 7:
// 40 bytes, shown for a little-endian host; each expiry word is left 0.
constexpr std::array<std::uint8_t, 40> example = {
    0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x0a, 0x01, 0x02, 0x00, 0x0a, 0x01,
    0x02, 0xff, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
    0x0a, 0x09, 0x09, 0x09, 0x0a, 0x09, 0x09, 0x09, 0x00, 0x00, 0x00, 0x00,
};

TEST(record, example_datagram_is_built_byte_for_byte) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "the example shows a little-endian host";
  const veskorin_msg add =
      veskorin_msg_build(VESKORIN_OP_ADD, 7, addr(10, 1, 2, 0), addr(10, 1, 2, 255), 0);
  const veskorin_msg del =
      veskorin_msg_build(VESKORIN_OP_DEL, 7, addr(10, 9, 9, 9), addr(10, 9, 9, 9), 0);
  std::vector<std::uint8_t> datagram;
  for (const auto &msg : {add, del}) {
    const auto bytes = bytes_of(msg);
    datagram.insert(datagram.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(datagram, std::vector<std::uint8_t>(example.begin(), example.end()));
}

TEST(record, example_datagram_reads_back_as_two_records_in_host_order) {
  if constexpr (std::endian::native != std::endian::little)
    GTEST_SKIP() << "the example shows a little-endian host";
  const veskorin_control add = veskorin_msg_read(example.data());
  const veskorin_control del = veskorin_msg_read(example.data() + sizeof(veskorin_msg));
  EXPECT_EQ(add.op, VESKORIN_OP_ADD);
  EXPECT_EQ(add.id, 7u);
  EXPECT_EQ(add.low, addr(10, 1, 2, 0));
  EXPECT_EQ(add.high, addr(10, 1, 2, 255));
  EXPECT_EQ(del.op, VESKORIN_OP_DEL);
  EXPECT_EQ(del.id, 7u);
  EXPECT_EQ(del.low, addr(10, 9, 9, 9));
  EXPECT_EQ(del.high, addr(10, 9, 9, 9));
}

TEST(record, addresses_are_big_endian_whatever_the_host) {
  const auto bytes =
      bytes_of(veskorin_msg_build(VESKORIN_OP_ADD, 1, addr(10, 1, 2, 3), addr(10, 1, 2, 4), 0));
  EXPECT_EQ((std::array<std::uint8_t, 4>{bytes[8], bytes[9], bytes[10], bytes[11]}),
            (std::array<std::uint8_t, 4>{0x0a, 0x01, 0x02, 0x03}));
  EXPECT_EQ((std::array<std::uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]}),
            (std::array<std::uint8_t, 4>{0x0a, 0x01, 0x02, 0x04}));
}

TEST(record, op_id_and_expiry_are_in_host_order) {
  const veskorin_msg msg = veskorin_msg_build(VESKORIN_OP_DEL, 0x01020304, 0, 0, 0x0a0b0c0d);
  EXPECT_EQ(msg.op, 1u);
  EXPECT_EQ(msg.id, 0x01020304u);
  EXPECT_EQ(msg.expiry, 0x0a0b0c0du);
  if constexpr (std::endian::native == std::endian::little) {
    const auto bytes = bytes_of(msg);
    EXPECT_EQ((std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}),
              (std::array<std::uint8_t, 4>{0x01, 0x00, 0x00, 0x00}));
  }
}

// A control record is read from wherever it lies in a datagram, at any
// alignment, and only its first 16 bytes are read: the record below ends
// its heap buffer 4 bytes early, where the expiry word would be, so a read
// of that word would be an overrun (caught in the sanitizer build).
TEST(record, control_record_is_read_at_any_alignment_without_its_expiry) {
  const veskorin_msg wire =
      veskorin_msg_build(VESKORIN_OP_ADD, 9, addr(192, 168, 1, 0), addr(192, 168, 1, 9), 0);
  for (std::size_t offset = 0; offset < 4; offset++) {
    SCOPED_TRACE(offset);
    const std::size_t read = sizeof(veskorin_msg) - sizeof(wire.expiry);
    std::vector<std::uint8_t> buffer(offset + read);
    std::memcpy(buffer.data() + offset, &wire, read);
    const veskorin_control rec = veskorin_msg_read(buffer.data() + offset);
    EXPECT_EQ(rec.op, VESKORIN_OP_ADD);
    EXPECT_EQ(rec.id, 9u);
    EXPECT_EQ(rec.low, addr(192, 168, 1, 0));
    EXPECT_EQ(rec.high, addr(192, 168, 1, 9));
  }
}

} // namespace
