#include "daemon/core/monotonic_clock.hpp"

#include <time.h>

namespace veskorind {

std::int64_t monotonic_clock::now_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace veskorind
