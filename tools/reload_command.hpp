// `veskorin reload`: asks the running daemon to read its rules file again
// and waits for the outcome.
#pragma once

#include "frontend/runtime_sockets.hpp"

#include <ostream>
#include <string>

struct reload_options {
  std::string runtime_dir = default_runtime_dir;
};

// 0 the new rules are in place ("rules reloaded from FILE: N rules");
// 1 the daemon kept the rules in place, with the parser's or the packet
// filter's message; 2 the daemon cannot be reached, refuses or does not
// answer.
[[nodiscard]] int run_reload(const reload_options &options, std::ostream &out, std::ostream &err);
