/*
 * Turns text into words, numbers and tick counts, and ticks back into text. The splitting and
 * trimming functions return views into the caller's line, so that text must outlive them. The
 * number parsers accept a whole word or throw input_error quoting it. Times are computed in
 * integers throughout, and character tests are plain ASCII comparisons that do not depend on the
 * locale.
 */
#include "frontend/words.hpp"

#include "frontend/input_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The digits at the front of `word`, taken off it.
std::string_view take_digits(std::string_view &word) {
  std::size_t n = 0;
  while (n < word.size() && is_digit(word[n]))
    ++n;
  std::string_view digits = word.substr(0, n);
  word.remove_prefix(n);
  return digits;
}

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

std::vector<std::string_view> words_before_comment(std::string_view line) {
  std::vector<std::string_view> words = split_words(line);
  // Only a word's first character counts, so "a#b" stays a word.
  auto comment = std::find_if(words.begin(), words.end(),
                              [](std::string_view word) { return word.starts_with('#'); });
  words.erase(comment, words.end());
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
  // Tells overflow from junk: 4294967296 is beyond 32 bits, while 4294967296x, also out of range
  // to from_chars, is reported as a bad number. An empty word passes this test but fails in
  // from_chars.
  bool digits_only =
      std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (error == std::errc::result_out_of_range && digits_only)
    throw input_error(fmt::format("{} '{}' is beyond 32 bits", what, word));
  if (error != std::errc() || end != word.data() + word.size() || !digits_only)
    throw input_error(fmt::format("bad number '{}' for {}", word, what));
  return value;
}

// Read digit by digit, not through a double: 0.29 s is tick 29, and 2.009 s
// falls in tick 200, as a packet stamped 2.009 s does.
std::uint64_t parse_seconds_as_ticks(std::string_view word) {
  std::string_view rest = word;
  bool negative = rest.starts_with('-');
  if (negative)
    rest.remove_prefix(1);
  std::string_view whole = take_digits(rest);
  std::string_view fraction;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    fraction = take_digits(rest);
  }
  if (!rest.empty() || (whole.empty() && fraction.empty()))
    throw input_error(fmt::format("bad time '{}' (seconds since the first packet)", word));
  // For all zeros the search gives npos, which min turns into the full length. Stripping lets the
  // length checks below measure magnitude, so 0000000000007 is still 7 s.
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
  // Lets "-0.00" through as tick 0.
  bool zero = whole.empty() && fraction.find_first_not_of('0') == std::string_view::npos;
  if (negative && !zero)
    throw input_error(fmt::format("time '{}' lies before the first packet", word));
  constexpr std::uint64_t longest_seconds = longest_replay_ticks / HZ;
  std::uint64_t seconds = 0;
  // At most 12 digits keep seconds * HZ within 64 bits; a longer number leaves seconds at 0 and is
  // refused by its length below.
  if (whole.size() <= 12)
    std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
  std::uint64_t ticks = seconds * HZ;
  // Digits finer than a tick are dropped, not rounded: with HZ at 100 the scale runs 10, 1, 0, so
  // 1.509 gives 100 + 50 + 0 = 150.
  for (std::size_t i = 0, scale = HZ / 10; i < fraction.size() && scale != 0; ++i, scale /= 10)
    ticks += static_cast<std::uint64_t>(fraction[i] - '0') * scale;
  if (whole.size() > 12 || ticks > longest_replay_ticks)
    throw input_error(
        fmt::format("time '{}' lies beyond the longest replay ({} s)", word, longest_seconds));
  return ticks;
}

std::string format_ticks_as_seconds(std::int64_t ticks) {
  // Negating as unsigned also covers the smallest int64, whose signed negation would overflow. The
  // sign is printed apart because the whole part may be 0: -5 gives "-0.05".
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
