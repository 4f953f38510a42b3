#include "daemon/core/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <chrono>

namespace live {

namespace {

std::string_view level_name(level severity) {
  switch (severity) {
  case level::error:
    return "error";
  case level::warning:
    return "warning";
  case level::info:
    return "info";
  case level::debug:
    break;
  }
  return "debug";
}

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto seconds = floor<std::chrono::seconds>(now);
  auto millis = duration_cast<milliseconds>(now - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(system_clock::to_time_t(seconds)),
                     millis);
}

} // namespace

void logger::write(level severity, std::string_view message) {
  fmt::print(out_, "{} {}: {}\n", timestamp(), level_name(severity), message);
  out_.flush();
}

} // namespace live
