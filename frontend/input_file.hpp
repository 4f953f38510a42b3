// Reading a whole input, a file or standard input, so that a read error
// is an error and never the end of the input; and opening an input that
// must be a regular file of a bounded size, so that a FIFO, a device or a
// file that never ends neither hangs nor fills the memory.
#pragma once

#include "frontend/input_error.hpp"

#include <cstdint>
#include <optional>
#include <string>

// The name that messages give an input: "stdin" for "-".
[[nodiscard]] std::string input_name(const std::string &path);

// Every byte of `path` ("-": standard input). Throws input_error
// "NAME: cannot be opened: REASON" or "NAME: cannot read: REASON".
[[nodiscard]] std::string read_input(const std::string &path);

// The same, for a caller that gathers its errors: none, with the message
// added to `errors`, when the input cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_input(const std::string &path, diagnostics &errors);

// What an input that a daemon or a long run reads must be: a regular file
// (a link is followed to one) of at most `cap` bytes, or, where the command
// takes "-", standard input, of which no more than `cap` bytes are read.
struct input_rule {
  std::uint64_t cap;
  const char *what; // "a rule file": what messages call the input
  bool standard_input = false;
};

// The most a rule file or a file of control lines may hold: far more than
// any real rule set or start list (10^6 ranges as control lines take
// about 25 MiB).
inline constexpr std::uint64_t text_input_cap = std::uint64_t{64} << 20;

inline constexpr input_rule rule_file_input{.cap = text_input_cap, .what = "a rule file"};
inline constexpr input_rule control_file_input{
    .cap = text_input_cap, .what = "a file of control lines", .standard_input = true};

// Opens `path` for reading as `rule` asks, without waiting on a FIFO that
// has no writer. Returns the descriptor, the caller's to close (standard
// input for "-"). Throws input_error with a message that names the input:
//   "NAME: cannot be opened: REASON"
//   "NAME: is a FIFO, not a regular file" (a directory, a character
//       device, a block device, a socket)
//   "NAME: is larger than 64 MiB, the most a rule file may hold"
//   "-: standard input cannot be a rule file here; give a file"
[[nodiscard]] int open_regular_input(const std::string &path, const input_rule &rule);

// Every byte of it, as above; also "NAME: cannot read: REASON", and the
// size message when more than `cap` bytes come (a file that grows while it
// is read, standard input).
[[nodiscard]] std::string read_regular_input(const std::string &path, const input_rule &rule);

// The same, for a caller that gathers its errors.
[[nodiscard]] std::optional<std::string>
read_regular_input(const std::string &path, const input_rule &rule, diagnostics &errors);
