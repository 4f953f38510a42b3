// One queue on a thread of its own: the thread is a processor of the
// stand-in and runs the queue's packets through the module batch after
// batch, each batch's verdicts sent before the next is read, until its
// queue ends or it is stopped. After every batch it publishes its counts
// for the loop's thread to read. Woken by poll, it reads as
// read_until_idle() (queue_spin.hpp) says: one batch, or batches until the
// queue has stayed empty for the spin's bound.
#pragma once

#include "daemon/core/packet_path.hpp"
#include "daemon/queue/queue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace veskorind {

// What a worker has done so far, as it last published it.
struct worker_counts {
  queue_stats stats;
  queue_counters counters;
  std::uint64_t enobufs = 0; // the overruns of the worker's own socket
  bool ended = false;        // the thread has left its loop
  std::string failure;       // why it left early; "" when it did not
};

class queue_worker {
public:
  // Starts the thread, pinned to `cpu` when one is given, spinning up to
  // `spin` before it sleeps, its counts going on from `counted` (a queue
  // bound again). Throws
  // std::runtime_error when the stop descriptor cannot be made or the
  // thread cannot be pinned.
  queue_worker(std::uint16_t number, std::unique_ptr<packet_queue> queue, packet_path path,
               std::optional<unsigned int> cpu, queue_stats counted = {},
               std::chrono::microseconds spin = {});
  // Stops the thread, then unbinds the queue.
  ~queue_worker();
  queue_worker(const queue_worker &) = delete;
  queue_worker &operator=(const queue_worker &) = delete;

  // Tells the thread to leave after the batch it is on, and waits for it.
  void stop();
  // Waits for the thread to leave on its own (its queue ended).
  void join();

  [[nodiscard]] std::uint16_t number() const { return number_; }
  [[nodiscard]] worker_counts counts() const;

private:
  void run();
  void run_always_ready();
  void run_waiting();
  std::size_t handle_batch();
  void publish(bool ended, std::string failure = {});

  std::uint16_t number_;
  std::unique_ptr<packet_queue> queue_;
  packet_path path_;
  queue_stats stats_;
  std::chrono::microseconds spin_;
  int stop_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex published_lock_;
  worker_counts published_;
  std::thread thread_;
};

} // namespace veskorind
