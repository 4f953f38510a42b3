// Replay time as captures and reports see it: ticks since the start of
// the replay (the first packet) for a frame's timestamp, and timestamps
// written out.
#pragma once

#include "boundary/kernel.hpp"

#include <cstdint>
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
