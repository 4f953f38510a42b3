// The span of kernel time that captures take a replay through, checked
// against the longest one a replay covers (longest_replay_ticks) as each
// frame is replayed: the frame that goes past it breaks its capture there.
#pragma once

#include <cstdint>
#include <string>

// "FILE: packet N: a gap of S s ..." for a frame that takes the replay
// past its longest span, `gap` nanoseconds after the frame before it.
[[nodiscard]] std::string span_exceeded(const std::string &path, std::uint64_t packet,
                                        std::int64_t gap);
