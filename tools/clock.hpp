// Replay time: ticks since the start of the replay (the first packet),
// mapped onto the stand-in's 32-bit jiffies, which may wrap on the way.
// Time moves on only forward, and stops at every pending timer's expiry so
// that what each timer did is seen at the tick it ran.
#pragma once

#include "boundary/kernel.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The tick at which a frame stamped `nanoseconds` is due, the replay
// having started at `origin` (a frame stamped earlier is due at once);
// none when that lies beyond longest_replay_ticks.
[[nodiscard]] std::optional<std::uint64_t> tick_of_frame(std::int64_t nanoseconds,
                                                         std::int64_t origin);

// "12.000000001": nanoseconds as seconds, exactly.
[[nodiscard]] std::string format_nanoseconds(std::int64_t nanoseconds);

// "2023-11-14T22:13:20.000000000Z": a timestamp in nanoseconds since the
// epoch as UTC.
[[nodiscard]] std::string format_utc(std::int64_t nanoseconds);

// b - a in nanoseconds, held at the ends of the range where it would
// overflow.
[[nodiscard]] std::int64_t nanoseconds_between(std::int64_t a, std::int64_t b);

class replay_clock {
public:
  // Starts at the stand-in's present tick.
  replay_clock();

  [[nodiscard]] std::uint64_t now() const { return now_; }

  // Ticks since the start at which the earliest pending timer expires.
  [[nodiscard]] std::optional<std::uint64_t> next_timer() const;

  // Moves time on to `target` (nothing when it is not ahead). At each
  // expiry on the way, once the timers due then have run, calls
  // `after_timers` with the tick.
  void advance_to(std::uint64_t target, const std::function<void(std::uint64_t)> &after_timers);

private:
  void step_to(std::uint64_t target);

  u32 start_;
  std::uint64_t now_ = 0;
};
