// The record encoding: the platform's layout byte by byte, and this
// machine's own layout as the hosted module reads and writes it.
#include "frontend/records.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace {

TEST(records_test, native_layout_is_the_platforms_on_a_little_endian_host) {
  std::vector<record> records{{.op = VESKORIN_OP_ADD,
                               .id = 0xdeadbeef,
                               .low = 0x01020304,
                               .high = 0xfffffffe,
                               .expiry = 42949378}};
  EXPECT_EQ(decode_native(encode_native(records)).records, records);
  EXPECT_EQ(decode_platform(encode_platform(records)).records, records);
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(encode_native(records), encode_platform(records));
  }
}

} // namespace
