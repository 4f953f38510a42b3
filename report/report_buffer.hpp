// The text of a report on its way to its stream: appended in place, with
// numbers, ticks and addresses written by hand rather than through a
// formatting library or the C library's printf (only the summary's lines
// that come once each are laid out by the formatting library), and handed
// to the stream in one piece per event, so that whoever reads the stream
// as it comes sees each event when it happens.
#pragma once

#include "boundary/kernel.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string_view>

class report_buffer {
public:
  explicit report_buffer(std::ostream &out) : out_(out) {}
  // What is still held goes out: a report cut short keeps what it wrote.
  ~report_buffer() { flush(); }
  report_buffer(const report_buffer &) = delete;
  report_buffer &operator=(const report_buffer &) = delete;

  void put(char c) { text_.push_back(c); }
  void put(std::string_view text) {
    char *at = room(text.size());
    std::memcpy(at, text.data(), text.size());
    commit(at + text.size());
  }
  void put_unsigned(std::uint64_t value);
  void put_signed(std::int64_t value);
  // `value` right-aligned in `width` columns, as "{:>WIDTH}" writes it.
  void put_unsigned_right(std::uint64_t value, std::size_t width);
  // Ticks as seconds with two decimals: "-12.05".
  void put_ticks_as_seconds(std::int64_t ticks);
  void put_address(u32 address);
  // "A" or "A-B", then spaces up to `width` columns (none when it is wider).
  void put_range(u32 low, u32 high, std::size_t width = 0);
  // Room for `size` bytes at the end of the text; `commit` keeps what was
  // written there, up to `end`.
  char *room(std::size_t size) {
    if (text_.capacity() - text_.size() < size)
      text_.reserve(text_.size() + size);
    return text_.data() + text_.size();
  }
  void commit(const char *end) { text_.resize(static_cast<std::size_t>(end - text_.data())); }

  // For text laid out by the formatting library (summary lines, once each).
  [[nodiscard]] fmt::appender appender() { return fmt::appender(text_); }

  // Hands the text held to the stream.
  void flush();
  // Hands it over once it has grown past a chunk: within one long event,
  // such as a summary of many entries.
  void flush_when_full() {
    if (text_.size() >= chunk)
      flush();
  }

private:
  static constexpr std::size_t chunk = 64 * 1024;

  std::ostream &out_;
  fmt::memory_buffer text_;
};
