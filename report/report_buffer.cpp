#include "report/report_buffer.hpp"

#include "frontend/address.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Digits of a u64, and of a sign with them.
constexpr std::size_t number_room = 21;

} // namespace

void report_buffer::put_unsigned(std::uint64_t value) {
  char *at = room(number_room);
  commit(std::to_chars(at, at + number_room, value).ptr);
}

void report_buffer::put_signed(std::int64_t value) {
  char *at = room(number_room);
  commit(std::to_chars(at, at + number_room, value).ptr);
}

void report_buffer::put_unsigned_right(std::uint64_t value, std::size_t width) {
  char digits[number_room];
  char *end = std::to_chars(digits, digits + number_room, value).ptr;
  auto length = static_cast<std::size_t>(end - digits);
  char *at = room(std::max(width, length));
  if (width > length) {
    std::memset(at, ' ', width - length);
    at += width - length;
  }
  std::memcpy(at, digits, length);
  commit(at + length);
}

void report_buffer::put_ticks_as_seconds(std::int64_t ticks) {
  std::uint64_t magnitude = ticks < 0 ? 0 - static_cast<std::uint64_t>(ticks) : ticks;
  if (ticks < 0)
    put('-');
  put_unsigned(magnitude / HZ);
  static_assert(HZ == 100, "two decimals of a second are a tick");
  const auto hundredths = static_cast<unsigned>(magnitude % HZ);
  char *at = room(3);
  at[0] = '.';
  at[1] = static_cast<char>('0' + hundredths / 10);
  at[2] = static_cast<char>('0' + hundredths % 10);
  commit(at + 3);
}

void report_buffer::put_address(u32 address) {
  commit(write_address(room(address_room), address));
}

void report_buffer::put_range(u32 low, u32 high, std::size_t width) {
  char *start = room(std::max(2 * address_room, width));
  char *end = write_range(start, low, high);
  auto written = static_cast<std::size_t>(end - start);
  if (written < width) {
    std::memset(end, ' ', width - written);
    end += width - written;
  }
  commit(end);
}

void report_buffer::flush() {
  if (text_.size() == 0)
    return;
  out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
  text_.clear();
}
