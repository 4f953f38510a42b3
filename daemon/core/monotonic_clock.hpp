// The daemon's clock in service: CLOCK_MONOTONIC, which neither jumps with
// the wall clock nor goes back.
#pragma once

#include "daemon/queue/daemon_clock.hpp"

namespace veskorind {

class monotonic_clock final : public daemon_clock {
public:
  [[nodiscard]] std::int64_t now_nanoseconds() override;
};

} // namespace veskorind
