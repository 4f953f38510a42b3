// The daemon's log: one line per message on stderr (or any stream), with
// the wall-clock time in UTC and a level, which a service manager keeps
// as the daemon's journal:
//
//   2026-12-23T22:41:07.532Z info: queue 0 bound
#pragma once

#include <ostream>
#include <string_view>

namespace live {

enum class level { error, warning, info, debug };

class logger {
public:
  explicit logger(std::ostream &out) : out_(out) {}
  void write(level severity, std::string_view message);
  void error(std::string_view message) { write(level::error, message); }
  void warning(std::string_view message) { write(level::warning, message); }
  void info(std::string_view message) { write(level::info, message); }

private:
  std::ostream &out_;
};

} // namespace live
