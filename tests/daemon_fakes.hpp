// The one fake clock and fake queue of the daemon's tests and its fuzz
// bed: a clock the test moves, and a queue that hands out the batches the
// test gives and keeps the verdicts and messages sent back.
#pragma once

#include "daemon/core/filter_daemon.hpp"
#include "daemon/queue/verdict_runs.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace daemon_bed {

inline constexpr std::int64_t nanoseconds_per_tick = 1'000'000'000 / HZ;

class fake_clock final : public veskorind::daemon_clock {
public:
  [[nodiscard]] std::int64_t now_nanoseconds() override { return now; }
  void move_ticks(std::int64_t ticks) { now += ticks * nanoseconds_per_tick; }
  std::int64_t now = 1'000'000'000'000; // any start will do
};

// A packet as a test gives it: the bytes are kept by the queue.
struct packet_input {
  std::vector<std::uint8_t> bytes;
  veskorind::hook from = veskorind::hook::input;
  std::uint16_t queue = 0;
  std::uint16_t protocol = veskorind::protocol_ipv4;
};

// What the queue saw, kept by the test beyond the queue's life.
struct queue_record {
  std::vector<std::vector<veskorind::verdict>> verdicts; // one per batch
  std::vector<veskorind::verdict_run> messages;
  std::size_t receives = 0;
  veskorind::queue_counters counters; // what the queue says of every queue number
  std::uint64_t enobufs = 0;          // what it says of its socket
};

class fake_queue final : public veskorind::packet_queue {
public:
  explicit fake_queue(queue_record &record) : record_(record) {}

  // Queues a batch; ids count on per queue number.
  void add_batch(const std::vector<packet_input> &inputs) {
    std::vector<veskorind::queued_packet> batch;
    for (const packet_input &input : inputs) {
      const std::vector<std::uint8_t> &kept = storage_.emplace_back(input.bytes);
      batch.push_back(veskorind::queued_packet{.queue = input.queue,
                                               .id = ++next_id_[input.queue],
                                               .from = input.from,
                                               .protocol = input.protocol,
                                               .network = std::span<const std::uint8_t>(kept).first(
                                                   std::min(kept.size(), veskorind::copy_range))});
    }
    batches_.push_back(std::move(batch));
  }

  // With a descriptor (an eventfd), the queue is ready while it counts.
  void set_fd(int fd) { fd_ = fd; }
  // Queues a batch and makes the descriptor ready; with `post`, the
  // descriptor stays ready while batches wait.
  void post(const std::vector<packet_input> &inputs) {
    posting_ = true;
    add_batch(inputs);
    wake();
  }
  // Called with the number of each receive, from 1, before it gives out
  // its batch.
  std::function<void(std::size_t)> on_receive;
  // A queue that never ends, as the kernel's.
  bool endless = false;

  [[nodiscard]] int fd() const override { return fd_; }
  [[nodiscard]] std::span<const veskorind::queued_packet> receive() override {
    ++record_.receives;
    if (on_receive)
      on_receive(record_.receives);
    if (std::uint64_t count = 0; fd_ >= 0)
      (void)::read(fd_, &count, sizeof count);
    if (batches_.empty())
      return {};
    current_ = std::move(batches_.front());
    batches_.pop_front();
    if (posting_ && !batches_.empty())
      wake();
    return current_;
  }
  void send_verdicts(std::span<const veskorind::verdict> verdicts) override {
    record_.verdicts.emplace_back(verdicts.begin(), verdicts.end());
    for (const veskorind::verdict_run &run : veskorind::verdict_runs(current_, verdicts))
      record_.messages.push_back(run);
  }
  [[nodiscard]] bool ended() const override { return !endless && batches_.empty(); }
  [[nodiscard]] veskorind::queue_counters counters(std::uint16_t) const override {
    return record_.counters;
  }
  [[nodiscard]] std::uint64_t enobufs() const override { return record_.enobufs; }

private:
  void wake() const {
    std::uint64_t one = 1;
    if (fd_ >= 0)
      (void)::write(fd_, &one, sizeof one);
  }

  queue_record &record_;
  int fd_ = -1;
  bool posting_ = false;
  std::deque<std::vector<veskorind::queued_packet>> batches_;
  std::vector<veskorind::queued_packet> current_;
  std::deque<std::vector<std::uint8_t>> storage_;
  std::map<std::uint16_t, std::uint32_t> next_id_;
};

} // namespace daemon_bed
