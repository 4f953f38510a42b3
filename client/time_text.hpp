// Times as the daemon, its peers and the reports write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// "2027-01-03T04:05:06.789Z": a moment in UTC, to the millisecond.
[[nodiscard]] std::string utc_millis(std::chrono::system_clock::time_point at);
[[nodiscard]] std::string utc_millis_now();

// A timestamp in nanoseconds since the epoch as the whole second it lies
// in and the nanoseconds past it (0 to 999999999, also before the epoch).
struct utc_instant {
  std::chrono::sys_seconds second;
  std::int64_t nanoseconds = 0;
};
[[nodiscard]] utc_instant utc_instant_of(std::int64_t nanoseconds);
