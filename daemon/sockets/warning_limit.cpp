#include "daemon/sockets/warning_limit.hpp"

#include <fmt/format.h>

namespace veskorind {

warning_limit::warning_limit(logger &log, std::string kind, std::int64_t interval_nanoseconds)
    : log_(log), kind_(std::move(kind)), interval_(interval_nanoseconds) {}

// With an interval of 10, warnings at 0, 4 and 10 log the first, hold the second and log the third
// with "1 more".
void warning_limit::warn(std::int64_t now, const std::string &message) {
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return;
  }
  if (held_ != 0)
    log_.warning(fmt::format("{} ({} more {} not logged)", message, held_, kind_));
  else
    log_.warning(message);
  held_ = 0;
  last_ = now;
}

void warning_limit::flush(std::int64_t now) {
  if (held_ == 0 || !last_ || now - *last_ < interval_)
    return;
  log_.warning(fmt::format("{} more {} not logged", held_, kind_));
  held_ = 0;
  last_ = now;
}

std::optional<std::int64_t> warning_limit::next_deadline() const {
  if (held_ == 0 || !last_)
    return std::nullopt;
  return *last_ + interval_;
}

} // namespace veskorind
