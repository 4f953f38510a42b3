#include "bridge/full_read_gate.hpp"

#include <algorithm>

namespace fleet {

full_read_gate::full_read_gate(const full_read_limits &limits, std::uint32_t seed)
    : limits_(limits), random_([seed] {
        std::seed_seq mixed{seed};
        return std::mt19937(mixed);
      }()),
      tokens_(std::max(limits.burst, 1)) {}

void full_read_gate::refill(clock::time_point now) {
  if (!started_clock_) {
    started_clock_ = true;
    refilled_at_ = now;
    return;
  }
  if (now <= refilled_at_)
    return;
  const double burst = std::max(limits_.burst, 1);
  if (limits_.refill.count() <= 0) {
    tokens_ = burst;
  } else {
    const double gained = std::chrono::duration<double, std::milli>(now - refilled_at_).count() /
                          static_cast<double>(limits_.refill.count());
    tokens_ = std::min(burst, tokens_ + gained);
  }
  refilled_at_ = now;
}

full_read_gate::clock::time_point full_read_gate::due(clock::time_point now) {
  refill(now);
  if (!delay_until_) {
    std::uniform_int_distribution<std::int64_t> spread(
        0, std::max<std::int64_t>(limits_.max_delay.count(), 0));
    delay_until_ = now + std::chrono::milliseconds(spread(random_));
  }
  clock::time_point token_at = now;
  if (tokens_ < 1) {
    const double missing_ms = (1 - tokens_) * static_cast<double>(limits_.refill.count());
    token_at = now + std::chrono::ceil<clock::duration>(
                         std::chrono::duration<double, std::milli>(missing_ms));
  }
  return std::max(*delay_until_, token_at);
}

void full_read_gate::start(clock::time_point now) {
  refill(now);
  tokens_ = std::max(0.0, tokens_ - 1);
  delay_until_.reset();
}

int full_read_gate::tokens(clock::time_point now) {
  refill(now);
  return static_cast<int>(tokens_);
}

} // namespace fleet
