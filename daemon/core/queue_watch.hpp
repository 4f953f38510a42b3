// What the operator must hear of the queues beside the packets' verdicts:
//
//   quiet       a queue that has received no packet for quiet_after (10 s)
//               since the start, or since its last packet, is logged, at
//               most once every quiet_repeat (a minute) for each queue:
//               most often no rule sends packets to it.
//   unfiltered  what the kernel let through without a verdict (the
//               fail-open queue's counts, see queue_counters) and the
//               socket's overruns (ENOBUFS), logged when they grow, at
//               most once every unfiltered_repeat (10 s), with how many
//               since the last line.
//
// The watch keeps the time of each queue's last packet, which status
// shows as its age. Times are nanoseconds on the daemon's clock; the loop
// wakes by next_deadline() for a queue about to be found quiet.
#pragma once

#include "daemon/core/log.hpp"
#include "daemon/queue/queue.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veskorind {

inline constexpr std::int64_t quiet_after = 10'000'000'000;
inline constexpr std::int64_t quiet_repeat = 60'000'000'000;
inline constexpr std::int64_t unfiltered_repeat = 10'000'000'000;

class queue_watch {
public:
  explicit queue_watch(logger &log) : log_(log) {}

  // Watches `queues` from `now` on. A source that never waits for packets
  // (a capture read as fast as it goes) is never quiet: with
  // `watch_quiet` false, quiet queues are not logged.
  void start(std::span<const std::uint16_t> queues, std::int64_t now, bool watch_quiet);

  // Notes the packets of a batch, read at `now`.
  void received(std::span<const queued_packet> batch, std::int64_t now);

  // Logs what is due at `now`: quiet queues, and what `queue` counted
  // unfiltered since the last line. Cheap when nothing is due.
  void tend(const queue_counts &queue, std::int64_t now);

  // When tend() next finds a queue quiet, if it will.
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const;

  // Nanoseconds since `queue`'s last packet; none before its first or for
  // a queue not watched.
  [[nodiscard]] std::optional<std::int64_t> since_last_packet(std::uint16_t queue,
                                                              std::int64_t now) const;

private:
  struct watched {
    std::uint16_t number = 0;
    std::optional<std::int64_t> last_packet;
    std::int64_t quiet_since = 0;                // the start or the last packet
    bool quiet_logged = false;                   // since quiet_since
    std::optional<std::int64_t> quiet_logged_at; // the last line, ever
    queue_counters reported;                     // what the last unfiltered line counted
  };

  [[nodiscard]] watched *find(std::uint16_t queue);
  [[nodiscard]] const watched *find(std::uint16_t queue) const;
  [[nodiscard]] std::int64_t quiet_due(const watched &queue) const;
  void tend_quiet(std::int64_t now);
  void tend_unfiltered(const queue_counts &queue, std::int64_t now);

  logger &log_;
  std::vector<watched> queues_; // sorted by number
  bool watch_quiet_ = false;
  // The earliest quiet_due() of any queue when last worked out; packets
  // only put a queue's due time later, so this is never late.
  std::optional<std::int64_t> next_quiet_;
  std::optional<std::int64_t> unfiltered_checked_at_;
  std::optional<std::int64_t> unfiltered_logged_at_;
  std::uint64_t enobufs_reported_ = 0;
};

// What a queue let through without a verdict, for the stop line:
// "0 unfiltered for a full socket, full at 0 of 3 looks, 0 dropped by the
// kernel".
[[nodiscard]] std::string unfiltered_text(const queue_counters &counters);

} // namespace veskorind
