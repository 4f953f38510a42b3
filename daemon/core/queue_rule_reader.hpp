// The operator's queue rules read off the packet path: a thread of its own
// asks the system's packet filter for its counters at start and every
// `interval` (queue_rules.hpp says which rules count), and hands each
// reading to the loop through an eventfd; the loop pairs it with the
// verdicts given so far and keeps it in the daemon for status. The first
// reading is the baseline: both counts start there. A count that goes
// down (the rules replaced) starts a new baseline.
//
// The commands run with a fixed argument list from fixed paths, never
// through a shell, with standard input and error on /dev/null, their
// output capped at `largest_listing` and their time at `command_timeout`;
// one that runs over is killed.
#pragma once

#include "daemon/core/event_source.hpp"
#include "daemon/core/filter_daemon.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace veskorind {

inline constexpr std::size_t largest_listing = 64 << 20;
inline constexpr std::chrono::seconds command_timeout{5};

// Runs nft and iptables-save and counts the rules that send to `queues`.
[[nodiscard]] queue_rule_count read_queue_rules(std::span<const std::uint16_t> queues);

class queue_rule_reader final : public event_source {
public:
  using read_fn = std::function<queue_rule_count(std::span<const std::uint16_t>)>;

  // Starts the thread, which reads at once. Throws std::runtime_error when
  // the eventfd cannot be made.
  queue_rule_reader(filter_daemon &daemon, std::vector<std::uint16_t> queues,
                    std::chrono::milliseconds interval, read_fn read = read_queue_rules);
  // Stops the thread (a command running is waited for, within its timeout).
  ~queue_rule_reader() override;
  queue_rule_reader(const queue_rule_reader &) = delete;
  queue_rule_reader &operator=(const queue_rule_reader &) = delete;

  [[nodiscard]] int fd() const override { return ready_; }
  // Pairs the newest reading with the verdicts so far.
  void handle() override;
  void tend() override {}
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const override { return std::nullopt; }

private:
  void run();
  [[nodiscard]] std::uint64_t verdicts() const;

  filter_daemon &daemon_;
  std::vector<std::uint16_t> queues_;
  std::chrono::milliseconds interval_;
  read_fn read_;
  int ready_ = -1;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<queue_rule_count> newest_; // read, not yet paired
  // The baseline: the rules' packets and the verdicts at the first reading.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> base_;
  std::thread thread_;
};

} // namespace veskorind
