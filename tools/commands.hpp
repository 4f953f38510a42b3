// The subcommands of `veskorin`, apart from their command line, so that
// tests run them as the command does.
#pragma once

#include "kernel/host.hpp"

#include <ostream>
#include <string>
#include <vector>

enum exit_status : int {
  exit_ok = 0,
  exit_bad_input = 1, // a bad command line, rule, control line or capture file; nothing done
  exit_damaged = 2,   // a capture broke part way; what came before it was replayed
  exit_internal = 3,  // the module or the stand-in misbehaved
};

// The first line of what `veskorin save` prints, and `veskorin fleet list`
// too, so that the two compare line for line.
inline constexpr const char *saved_lists_heading =
    "# the static entries of veskorind's lists, as control lines";

struct replay_options {
  std::string rules;
  std::vector<std::string> captures;
  std::string chain = kernel::input_chain;
  std::string control;    // "" for none
  std::string lists_file; // "": as names_for_command finds them
  bool drain = false;
  std::string format = "text"; // or "json"
  std::string report;          // "" for none, else the HTML page to write
  bool progress = true;        // shown only when stderr is a terminal
};

[[nodiscard]] int run_replay(const replay_options &options, std::ostream &out, std::ostream &err);

// "-" reads standard input.
[[nodiscard]] int run_records_encode(const std::string &input, std::ostream &out,
                                     std::ostream &err);
[[nodiscard]] int run_records_decode(const std::string &input, const std::string &format,
                                     std::ostream &out, std::ostream &err);
