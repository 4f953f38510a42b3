// The daemon on several queues: one worker thread per queue number, each
// a processor of the stand-in with its own queue (its own socket, receive
// buffer, batching and verdicts) and its own packet path, while the loop's
// thread keeps time, signals, reloads and the local sockets.
//
// Seen from the loop, the workers are two things:
//   - the daemon's packet queue, which never has a packet for the loop
//     (its descriptor never becomes readable) and reports each queue's
//     counters as its worker last published them;
//   - a source whose descriptor is a periodic timer at HZ: at every tick
//     the loop moves the stand-in's time to now, so a packet on a worker
//     sees jiffies at most one tick old, passes on what the module logged
//     and broadcast, and takes each worker's counts into the daemon.
//
// A worker publishes its counts after each batch; the loop reads them at
// each tick, so status and the stop lines sum what every worker did.
#pragma once

#include "daemon/core/event_source.hpp"
#include "daemon/core/filter_daemon.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace veskorind {

class queue_worker;

class queue_workers final : public event_source, public queue_counts {
public:
  // Takes the packets of `daemon`, which must have started. `cpus`, when
  // not empty, pins worker i to cpus[i % cpus.size()]; each worker spins
  // up to `spin` before it sleeps (queue_spin.hpp). Throws
  // std::runtime_error when a descriptor cannot be made.
  queue_workers(filter_daemon &daemon, logger &log, std::vector<unsigned int> cpus = {},
                std::chrono::microseconds spin = {});
  // Stops the workers first.
  ~queue_workers() override;
  queue_workers(const queue_workers &) = delete;
  queue_workers &operator=(const queue_workers &) = delete;

  // Binds each queue number through `open` on its own and starts its
  // worker; the daemon then holds no queue (filter_daemon::bind_served) and
  // reads the queues' counts from the workers. What `open` throws goes to
  // the caller, after the workers already started are stopped and their
  // queues unbound.
  void bind(const queue_factory &open, std::span<const std::uint16_t> queues);

  // Stops every worker after the batch it is on, unbinds the queues and
  // takes the final counts into the daemon. Idempotent.
  void stop();
  // Waits until every worker's queue has ended (a queue that never ends,
  // the kernel's, waits for stop()); then takes the final counts.
  void wait_for_end();

  // The periodic timer's descriptor.
  [[nodiscard]] int fd() const override { return tick_; }
  // One tick: time to now, the module's output passed on, counts taken.
  void handle() override;
  void tend() override {}
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const override { return std::nullopt; }

  [[nodiscard]] queue_counters counters(std::uint16_t queue) const override;
  // The overruns of every worker's socket, summed.
  [[nodiscard]] std::uint64_t enobufs() const override;
  [[nodiscard]] std::size_t size() const { return workers_.size(); }

private:
  void start(const queue_factory &open, std::span<const std::uint16_t> queues);
  void take_counts();
  void report_failures();

  filter_daemon &daemon_;
  logger &log_;
  std::vector<unsigned int> cpus_;
  std::chrono::microseconds spin_;
  int tick_ = -1;
  std::vector<std::unique_ptr<queue_worker>> workers_;
  std::set<std::size_t> reported_;           // workers whose failure was logged
  std::vector<std::uint64_t> packets_taken_; // by worker, at the last take_counts()
};

} // namespace veskorind
