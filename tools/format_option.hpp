// The --format choice of every command that prints text or JSON Lines.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

// Adds --format text|json to `command`, its value kept in `format`.
inline CLI::Option *add_format_option(CLI::App *command, std::string &format) {
  return command->add_option("--format", format, "Output: text or json (JSON Lines)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
}
