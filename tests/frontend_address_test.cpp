// Dotted quads written from the table of octets, held to the C library's
// inet_ntop: on every octet that changes the number of digits, in every
// position, and on random addresses; no write goes past its room.
#include "frontend/address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

namespace {

std::string inet_ntop_of(u32 address) {
  in_addr raw{.s_addr = htonl(address)};
  char text[INET_ADDRSTRLEN];
  EXPECT_NE(inet_ntop(AF_INET, &raw, text, sizeof(text)), nullptr);
  return text;
}

// Writes into a buffer with guard bytes after its room, and checks that
// they are untouched.
std::string written(u32 address) {
  constexpr char guard = '#';
  std::array<char, address_room + 8> buffer{};
  buffer.fill(guard);
  char *end = write_address(buffer.data(), address);
  for (std::size_t i = address_room; i < buffer.size(); ++i)
    EXPECT_EQ(buffer[i], guard) << "byte " << i << " written for " << inet_ntop_of(address);
  return {buffer.data(), end};
}

TEST(address_test, writes_every_octet_edge_in_every_position_as_inet_ntop_does) {
  const u32 edges[] = {0, 1, 9, 10, 11, 99, 100, 101, 199, 200, 249, 250, 254, 255};
  for (u32 a : edges)
    for (u32 b : edges)
      for (u32 c : edges)
        for (u32 d : edges) {
          u32 address = a << 24 | b << 16 | c << 8 | d;
          ASSERT_EQ(written(address), inet_ntop_of(address));
        }
}

TEST(address_test, writes_random_addresses_and_ranges_as_inet_ntop_does) {
  std::mt19937 random(20261224);
  SCOPED_TRACE("seed 20261224");
  for (int i = 0; i < 100000; ++i) {
    u32 low = random();
    u32 high = random();
    ASSERT_EQ(format_address(low), inet_ntop_of(low));
    ASSERT_EQ(format_range(low, high), inet_ntop_of(low) + "-" + inet_ntop_of(high));
  }
  EXPECT_EQ(format_range(0xffffffff, 0xffffffff), "255.255.255.255");
  EXPECT_EQ(format_range(0, 0xffffffff), "0.0.0.0-255.255.255.255");
}

// A range that is exactly a prefix is written A/LEN, and parse_range
// reads every form back to the same range.
TEST(address_test, a_range_that_is_exactly_a_prefix_is_written_as_one) {
  struct cidr_case {
    const char *low, *high, *written;
  };
  const cidr_case cases[] = {
      {"192.0.2.0", "192.0.2.255", "192.0.2.0/24"},
      {"10.0.0.0", "10.0.0.1", "10.0.0.0/31"},
      {"0.0.0.0", "255.255.255.255", "0.0.0.0/0"},
      {"128.0.0.0", "255.255.255.255", "128.0.0.0/1"},
      {"10.0.0.7", "10.0.0.7", "10.0.0.7"},
      {"10.0.0.1", "10.0.0.2", "10.0.0.1-10.0.0.2"},         // not aligned
      {"192.0.2.0", "192.0.2.254", "192.0.2.0-192.0.2.254"}, // not a whole block
      {"192.0.2.128", "192.0.3.127", "192.0.2.128-192.0.3.127"},
  };
  for (const cidr_case &c : cases) {
    SCOPED_TRACE(c.written);
    u32 low = parse_address(c.low), high = parse_address(c.high);
    EXPECT_EQ(format_range_cidr(low, high), c.written);
    address_range back = parse_range(c.written);
    EXPECT_EQ(back.low, low);
    EXPECT_EQ(back.high, high);
  }
  EXPECT_EQ(prefix_length(parse_address("10.0.0.9"), parse_address("10.0.0.8")), std::nullopt);
}

} // namespace
