// The daemon's time: nanoseconds on a clock that never goes back
// (CLOCK_MONOTONIC in service; a fake clock in tests; the capture's
// timestamps in a dry run). The loop turns it into the stand-in's jiffies.
#pragma once

#include "boundary/kernel.hpp"

#include <cstdint>

namespace veskorind {

// The length of one of the stand-in's ticks on the daemon's clock.
inline constexpr std::int64_t tick_nanoseconds = 1'000'000'000 / HZ;

class daemon_clock {
public:
  virtual ~daemon_clock() = default;
  [[nodiscard]] virtual std::int64_t now_nanoseconds() = 0;
};

} // namespace veskorind
