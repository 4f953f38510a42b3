#include "daemon/core/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace veskorind {

namespace {

std::string_view level_name(level severity) {
  switch (severity) {
  case level::error:
    return "error";
  case level::warning:
    return "warning";
  case level::info:
    return "info";
  // Debug leaves the switch, so the return below it also serves a value outside the enum.
  case level::debug:
    break;
  }
  return "debug";
}

// The syslog priorities of sd-daemon.h: SD_ERR, SD_WARNING, SD_INFO,
// SD_DEBUG.
int priority(level severity) {
  switch (severity) {
  case level::error:
    return 3;
  case level::warning:
    return 4;
  case level::info:
    return 6;
  case level::debug:
    break;
  }
  return 7;
}

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Rounding down to whole seconds keeps the remainder within 0 to 999 milliseconds: 7.532 s is
  // printed as 07 and 532.
  auto seconds = floor<std::chrono::seconds>(now);
  auto millis = duration_cast<milliseconds>(now - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(system_clock::to_time_t(seconds)),
                     millis);
}

} // namespace

void logger::write(level severity, std::string_view message) {
  if (style_ == log_style::journal)
    fmt::print(out_, "<{}>{}\n", priority(severity), message);
  else
    fmt::print(out_, "{} {}: {}\n", timestamp(), level_name(severity), message);
  out_.flush();
}

bool is_journal_stream(int fd) {
  const char *stream = std::getenv("JOURNAL_STREAM");
  struct stat status {};
  // An unset variable or a failed fstat() counts as no match, which leaves the caller with the
  // stamped style's case.
  if (!stream || ::fstat(fd, &status) != 0)
    return false;
  return std::string(stream) == fmt::format("{}:{}", status.st_dev, status.st_ino);
}

} // namespace veskorind
