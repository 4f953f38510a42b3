#include "captures/capture_span.hpp"

#include "frontend/words.hpp"
#include "report/clock.hpp"

#include <fmt/format.h>

std::string span_exceeded(const std::string &path, std::uint64_t packet, std::int64_t gap) {
  return fmt::format("{}: packet {}: a gap of {} s after the frame before it takes the replay "
                     "past its longest span, {} s",
                     path, packet, format_nanoseconds(gap), longest_replay_ticks / HZ);
}
