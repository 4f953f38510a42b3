// Reading a whole input, a file or standard input, so that a read error
// is an error and never the end of the input.
#pragma once

#include "frontend/input_error.hpp"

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
