#include "report/clock.hpp"

#include "frontend/words.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace {

constexpr std::int64_t nanoseconds_per_tick = 1'000'000'000 / HZ;

} // namespace

std::int64_t nanoseconds_between(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(b, a, &difference))
    return difference;
  return b > a ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::optional<std::uint64_t> tick_of_frame(std::int64_t nanoseconds, std::int64_t origin) {
  std::int64_t since = nanoseconds_between(origin, nanoseconds);
  if (since <= 0)
    return 0;
  auto tick = static_cast<std::uint64_t>(since / nanoseconds_per_tick);
  if (tick > longest_replay_ticks)
    return std::nullopt;
  return tick;
}

std::string format_nanoseconds(std::int64_t nanoseconds) {
  std::uint64_t magnitude =
      nanoseconds < 0 ? 0 - static_cast<std::uint64_t>(nanoseconds) : nanoseconds;
  return fmt::format("{}{}.{:09}", nanoseconds < 0 ? "-" : "", magnitude / 1'000'000'000,
                     magnitude % 1'000'000'000);
}

std::string format_utc(std::int64_t nanoseconds) {
  std::int64_t seconds = nanoseconds / 1'000'000'000;
  std::int64_t fraction = nanoseconds % 1'000'000'000;
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&time, &utc) == nullptr)
    return format_nanoseconds(nanoseconds) + " s since the epoch";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}
