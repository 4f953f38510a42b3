#include "frontend/words.hpp"

#include "frontend/input_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Longest time a control line may name: far beyond any capture, small
// enough that ticks stay exact in a double.
constexpr double max_seconds = 1e12;

} // namespace

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i]))
      ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i]))
      ++i;
    if (i > start)
      words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string_view trim(std::string_view line) {
  while (!line.empty() && is_space(line.front()))
    line.remove_prefix(1);
  while (!line.empty() && is_space(line.back()))
    line.remove_suffix(1);
  return line;
}

bool is_blank_or_comment(std::string_view line) {
  line = trim(line);
  return line.empty() || line.front() == '#';
}

u32 parse_u32(std::string_view word, std::string_view what) {
  u32 value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 10);
  bool digits_only =
      std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (error == std::errc::result_out_of_range && digits_only)
    throw input_error(fmt::format("{} '{}' is beyond 32 bits", what, word));
  if (error != std::errc() || end != word.data() + word.size() || !digits_only)
    throw input_error(fmt::format("bad number '{}' for {}", word, what));
  return value;
}

std::uint64_t parse_seconds_as_ticks(std::string_view word) {
  double seconds = 0;
  auto [end, error] =
      std::from_chars(word.data(), word.data() + word.size(), seconds, std::chars_format::fixed);
  if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(seconds))
    throw input_error(fmt::format("bad time '{}' (seconds since the first packet)", word));
  if (seconds < 0)
    throw input_error(fmt::format("time '{}' lies before the first packet", word));
  if (seconds > max_seconds)
    throw input_error(fmt::format("time '{}' is too far ahead", word));
  return static_cast<std::uint64_t>(std::llround(seconds * HZ));
}

std::string format_ticks_as_seconds(std::int64_t ticks) {
  std::uint64_t magnitude = ticks < 0 ? 0 - static_cast<std::uint64_t>(ticks) : ticks;
  return fmt::format("{}{}.{:02}", ticks < 0 ? "-" : "", magnitude / HZ, magnitude % HZ);
}

std::string lower_case(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}
