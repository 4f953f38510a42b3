#include "tools/clock.hpp"

#include "kernel/host.hpp"

namespace {

// host::advance_to takes at most 2^31 - 1 ticks at a time.
constexpr std::uint64_t longest_step = 1u << 30;

} // namespace

replay_clock::replay_clock() : start_(jiffies) {}

std::optional<std::uint64_t> replay_clock::next_timer() const {
  std::optional<u32> expires = host::next_timer();
  if (!expires)
    return std::nullopt;
  // A timer that is due but has not run yet runs at the next tick.
  s32 ahead = static_cast<s32>(*expires - jiffies);
  return now_ + static_cast<std::uint64_t>(ahead > 0 ? ahead : 1);
}

void replay_clock::advance_to(std::uint64_t target,
                              const std::function<void(std::uint64_t)> &after_timers) {
  for (std::optional<std::uint64_t> due = next_timer(); due && *due <= target; due = next_timer()) {
    step_to(*due);
    after_timers(*due);
  }
  step_to(target);
}

void replay_clock::step_to(std::uint64_t target) {
  while (now_ < target) {
    std::uint64_t step = std::min(target - now_, longest_step);
    now_ += step;
    host::advance_to(static_cast<u32>(start_ + now_));
  }
}
