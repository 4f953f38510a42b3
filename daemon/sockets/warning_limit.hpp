// Warnings that a peer can cause over and over (a refused connection) go
// to the log at most once per interval; those held back meanwhile are
// counted and told with the next line, or on their own once the interval
// has passed, so that a flood of connections cannot flood the log.
#pragma once

#include "daemon/core/log.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace veskorind {

class warning_limit {
public:
  // `kind` names what is held back ("refused connections").
  warning_limit(logger &log, std::string kind, std::int64_t interval_nanoseconds);

  // Logs `message` unless a line went out less than an interval ago.
  void warn(std::int64_t now, const std::string &message);
  // Tells how many were held back, once the interval since the last line
  // has passed.
  void flush(std::int64_t now);
  // When flush() next has something to tell.
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const;

private:
  logger &log_;
  std::string kind_;
  std::int64_t interval_;
  std::optional<std::int64_t> last_;
  std::uint64_t held_ = 0;
};

} // namespace veskorind
