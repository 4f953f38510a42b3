#include "client/time_text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

std::string utc_millis(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto second = floor<seconds>(at);
  auto millis = duration_cast<milliseconds>(at - second).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(system_clock::to_time_t(second)),
                     millis);
}

std::string utc_millis_now() {
  return utc_millis(std::chrono::system_clock::now());
}

utc_instant utc_instant_of(std::int64_t nanoseconds) {
  std::int64_t seconds = nanoseconds / 1'000'000'000;
  std::int64_t rest = nanoseconds % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return utc_instant{.second = std::chrono::sys_seconds{std::chrono::seconds{seconds}},
                     .nanoseconds = rest};
}
