// The commands that talk to a running veskorind, apart from their command
// line, so that tests run them as the command does. Each says what failed
// and exits 2 when the daemon cannot be reached or refuses.
#pragma once

#include "tools/commands.hpp"

#include "frontend/runtime_sockets.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct ctl_options {
  std::vector<std::string> words; // add|del ID RANGE...
  std::string file;               // control lines, "-" for stdin; "" for none
  std::string runtime_dir = default_runtime_dir;
};

// 0 sent, 1 a bad line (nothing sent), 2 not reachable or refused.
[[nodiscard]] int run_ctl(const ctl_options &options, std::ostream &out, std::ostream &err);

struct monitor_options {
  std::string format = "text"; // or "json"
  std::string runtime_dir = default_runtime_dir;
};

// Prints each notification datagram until SIGINT or SIGTERM, or until the
// daemon stops (0); 2 when the daemon is not reachable or refuses.
[[nodiscard]] int run_monitor(const monitor_options &options, std::ostream &out, std::ostream &err);

struct status_options {
  std::string format = "text"; // or "json"
  std::optional<std::uint32_t> list;
  bool save = false; // the static entries as control lines
  std::string runtime_dir = default_runtime_dir;
};

// 0 shown, 1 no such list, 2 not reachable or a broken answer.
[[nodiscard]] int run_status(const status_options &options, std::ostream &out, std::ostream &err);
