#include "daemon/core/queue_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace veskorind {

namespace {

constexpr std::int64_t unfiltered_check_interval = 1'000'000'000;

std::string join(const std::vector<std::string> &parts, std::string_view between) {
  std::string text;
  for (const std::string &part : parts)
    text += (text.empty() ? "" : std::string(between)) + part;
  return text;
}

// What grew of `now` since `then`, in words; empty when nothing did.
std::vector<std::string> growth(const queue_counters &then, const queue_counters &now) {
  std::vector<std::string> parts;
  if (now.unfiltered > then.unfiltered)
    parts.push_back(fmt::format(
        "{} more let through unfiltered, having found the daemon's socket full ({} in all)",
        now.unfiltered - then.unfiltered, now.unfiltered));
  // The looks are counted since the last line too: with 0 of 3 reported and 1 of 8 now, this reads
  // "1 of 5 looks (1 of 8 in all)".
  if (now.found_full > then.found_full)
    parts.push_back(fmt::format("found full at {} of {} looks ({} of {} in all): packets that meet "
                                "a full queue pass unfiltered and are counted nowhere",
                                now.found_full - then.found_full,
                                now.full_checks - then.full_checks, now.found_full,
                                now.full_checks));
  if (now.kernel_dropped > then.kernel_dropped)
    parts.push_back(fmt::format("{} more dropped by the kernel ({} in all)",
                                now.kernel_dropped - then.kernel_dropped, now.kernel_dropped));
  return parts;
}

} // namespace

void queue_watch::start(std::span<const std::uint16_t> queues, std::int64_t now, bool watch_quiet) {
  queues_.clear();
  for (std::uint16_t number : queues)
    queues_.push_back(watched{.number = number,
                              .last_packet = std::nullopt,
                              .quiet_since = now,
                              .quiet_logged = false,
                              .quiet_logged_at = std::nullopt,
                              .reported = {}});
  auto by_number = [](const watched &a, const watched &b) { return a.number < b.number; };
  auto same_number = [](const watched &a, const watched &b) { return a.number == b.number; };
  // The list must be sorted before std::unique, which removes only neighbours that are equal, and
  // it must stay sorted because find() searches it by halves. A number given twice is thus watched
  // once.
  std::sort(queues_.begin(), queues_.end(), by_number);
  queues_.erase(std::unique(queues_.begin(), queues_.end(), same_number), queues_.end());
  watch_quiet_ = watch_quiet;
  next_quiet_.reset();
  if (watch_quiet_ && !queues_.empty())
    next_quiet_ = now + quiet_after;
  // With these empty, the first tend() looks at the counters at once instead of waiting out an
  // interval left from an earlier start.
  unfiltered_logged_at_.reset();
  unfiltered_checked_at_.reset();
  enobufs_reported_ = 0;
}

void queue_watch::received(std::span<const queued_packet> batch, std::int64_t now) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Only the first packet of a run needs the lookup, as the whole batch has the same time.
    // Queues 0, 0, 1, 0 are looked up three times, which costs time but changes nothing.
    if (i > 0 && batch[i].queue == batch[i - 1].queue)
      continue;
    watched *queue = find(batch[i].queue);
    if (!queue)
      continue;
    queue->last_packet = now;
    queue->quiet_since = now;
    // A packet ends the quiet spell, so the next one may be logged again, though quiet_due() still
    // holds it back for quiet_repeat.
    queue->quiet_logged = false;
    // The deadline is empty once all quiet queues are logged, so a packet has to set it again. An
    // earlier deadline of another queue is kept.
    if (watch_quiet_)
      next_quiet_ = std::min(next_quiet_.value_or(quiet_due(*queue)), quiet_due(*queue));
  }
}

void queue_watch::tend(const queue_counts &queue, std::int64_t now) {
  tend_quiet(now);
  tend_unfiltered(queue, now);
}

std::optional<std::int64_t> queue_watch::next_deadline() const {
  return next_quiet_;
}

std::optional<std::int64_t> queue_watch::since_last_packet(std::uint16_t queue,
                                                           std::int64_t now) const {
  const watched *found = find(queue);
  if (!found || !found->last_packet)
    return std::nullopt;
  return now - *found->last_packet;
}

queue_watch::watched *queue_watch::find(std::uint16_t queue) {
  // The cast is sound because this overload runs only on a watch that is not const, so the record
  // found is not const either.
  return const_cast<watched *>(std::as_const(*this).find(queue));
}

const queue_watch::watched *queue_watch::find(std::uint16_t queue) const {
  // lower_bound gives the first number not below `queue`, which may be a larger one or the end,
  // hence both tests before the record is used.
  const auto found = std::ranges::lower_bound(queues_, queue, {}, &watched::number);
  return found != queues_.end() && found->number == queue ? &*found : nullptr;
}

// Ten seconds into the quiet, and a minute after the queue's last line.
std::int64_t queue_watch::quiet_due(const watched &queue) const {
  // Started at 0 s and logged at 10 s, a queue that gets a packet at 12 s would be due at 22 s,
  // but the repeat limit puts it at 70 s.
  std::int64_t due = queue.quiet_since + quiet_after;
  if (queue.quiet_logged_at)
    due = std::max(due, *queue.quiet_logged_at + quiet_repeat);
  return due;
}

void queue_watch::tend_quiet(std::int64_t now) {
  if (!next_quiet_ || now < *next_quiet_)
    return;
  next_quiet_.reset();
  for (watched &queue : queues_) {
    if (queue.quiet_logged)
      continue;
    if (now >= quiet_due(queue)) {
      log_.warning(fmt::format("queue {} has received no packet for 10 s: is an NFQUEUE rule "
                               "sending packets to it? (see /usr/share/doc/veskorin/README.md)",
                               queue.number));
      queue.quiet_logged = true;
      queue.quiet_logged_at = now;
      continue;
    }
    next_quiet_ = std::min(next_quiet_.value_or(quiet_due(queue)), quiet_due(queue));
  }
}

// Looks once a second; logs at most every unfiltered_repeat.
void queue_watch::tend_unfiltered(const queue_counts &queue, std::int64_t now) {
  if (unfiltered_checked_at_ && now - *unfiltered_checked_at_ < unfiltered_check_interval)
    return;
  if (unfiltered_logged_at_ && now - *unfiltered_logged_at_ < unfiltered_repeat)
    return;
  unfiltered_checked_at_ = now;
  bool logged = false;
  for (watched &watched_queue : queues_) {
    const queue_counters counters = queue.counters(watched_queue.number);
    const std::vector<std::string> parts = growth(watched_queue.reported, counters);
    if (parts.empty())
      continue;
    log_.warning(fmt::format("queue {}: {}", watched_queue.number, join(parts, "; ")));
    watched_queue.reported = counters;
    logged = true;
  }
  if (const std::uint64_t enobufs = queue.enobufs(); enobufs > enobufs_reported_) {
    const std::uint64_t more = enobufs - enobufs_reported_;
    log_.warning(fmt::format("the queue socket overran {} more {} (ENOBUFS, {} in all): the "
                             "kernel could not hand it packets, which passed unfiltered",
                             more, more == 1 ? "time" : "times", enobufs));
    enobufs_reported_ = enobufs;
    logged = true;
  }
  if (logged)
    unfiltered_logged_at_ = now;
}

std::string unfiltered_text(const queue_counters &counters) {
  return fmt::format("{} unfiltered for a full socket, full at {} of {} looks, {} dropped by the "
                     "kernel",
                     counters.unfiltered, counters.found_full, counters.full_checks,
                     counters.kernel_dropped);
}

} // namespace veskorind
