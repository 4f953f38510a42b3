// The small vocabulary shared by the rule and control parsers: splitting a
// line into words and reading the numbers in them.
#pragma once

#include "boundary/kernel.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The whitespace-separated words of `line`.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view line);

// The words of `line` up to a word that starts with '#', which begins a
// comment: "add 7 10.0.0.1 # expiry 0" holds three.
[[nodiscard]] std::vector<std::string_view> words_before_comment(std::string_view line);

// `line` without leading and trailing whitespace.
[[nodiscard]] std::string_view trim(std::string_view line);

// True for a line that holds nothing but whitespace or a comment starting
// with '#'.
[[nodiscard]] bool is_blank_or_comment(std::string_view line);

// A decimal number of at most 32 bits. Throws input_error naming the word
// and `what` (the option or field it was given for).
[[nodiscard]] u32 parse_u32(std::string_view word, std::string_view what);

// The longest span of kernel time that one replay covers: ten years of
// 365 days. Every sweep of the lists runs on the way, one every ten
// seconds, so a replay that long takes seconds; one far longer would run
// for hours.
inline constexpr std::uint64_t longest_replay_ticks = 10ull * 365 * 24 * 3600 * HZ;

// A time in seconds (decimal, fraction allowed) as the tick it falls in
// (HZ ticks per second), at most longest_replay_ticks. Throws input_error
// naming the word.
[[nodiscard]] std::uint64_t parse_seconds_as_ticks(std::string_view word);

// "12.34": ticks as seconds with two decimals, exactly.
[[nodiscard]] std::string format_ticks_as_seconds(std::int64_t ticks);

// The same text in lower case (ASCII).
[[nodiscard]] std::string lower_case(std::string_view word);
