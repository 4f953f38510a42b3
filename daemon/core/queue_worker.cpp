#include "daemon/core/queue_worker.hpp"

#include "daemon/core/queue_spin.hpp"

#include "kernel/host.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace veskorind {

queue_worker::queue_worker(std::uint16_t number, std::unique_ptr<packet_queue> queue,
                           packet_path path, std::optional<unsigned int> cpu, queue_stats counted,
                           std::chrono::microseconds spin)
    : number_(number), queue_(std::move(queue)), path_(std::move(path)), stats_(counted),
      spin_(spin) {
  published_.stats = counted;
  stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd_ < 0)
    throw std::runtime_error(
        fmt::format("queue {}: eventfd failed: {}", number, std::strerror(errno)));
  // Signals belong to the loop's thread: the worker starts with them held.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!cpu)
    return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(*cpu, &set);
  if (int error = pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set); error != 0) {
    stop();
    ::close(stop_fd_);
    throw std::runtime_error(fmt::format("queue {}: cannot pin its thread to CPU {}: {}", number,
                                         *cpu, std::strerror(error)));
  }
}

queue_worker::~queue_worker() {
  stop();
  ::close(stop_fd_);
}

void queue_worker::stop() {
  // Each way of running watches one signal: run_always_ready() reads the flag between batches, and
  // the eventfd wakes run_waiting() out of its endless poll().
  stopping_.store(true, std::memory_order_relaxed);
  std::uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  join();
}

void queue_worker::join() {
  if (thread_.joinable())
    thread_.join();
}

worker_counts queue_worker::counts() const {
  std::lock_guard hold(published_lock_);
  return published_;
}

void queue_worker::run() {
  const kernel::processor cpu;
  try {
    if (queue_->fd() < 0)
      run_always_ready();
    else
      run_waiting();
    publish(true);
  } catch (const std::exception &error) {
    publish(true, fmt::format("queue {}: {}", number_, error.what()));
  }
}

// A queue without a descriptor (a capture, a test's queue) is read until
// it ends.
void queue_worker::run_always_ready() {
  while (!stopping_.load(std::memory_order_relaxed) && !queue_->ended())
    handle_batch();
}

void queue_worker::run_waiting() {
  pollfd watched[2] = {{.fd = queue_->fd(), .events = POLLIN, .revents = 0},
                       {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      throw std::runtime_error(fmt::format("poll failed: {}", std::strerror(errno)));
    }
    if (watched[1].revents != 0)
      return;
    if (watched[0].revents != 0)
      (void)read_until_idle(
          spin_, [this] { return handle_batch(); },
          [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
          },
          [this] { return stopping_.load(std::memory_order_relaxed); });
  }
}

std::size_t queue_worker::handle_batch() {
  const std::size_t packets = path_.run_batch(
      *queue_, [](std::span<const queued_packet>) {}, [] {},
      [this](const queued_packet &) -> queue_stats & { return stats_; });
  if (packets != 0)
    publish(false);
  return packets;
}

void queue_worker::publish(bool ended, std::string failure) {
  // The queue is asked before the lock is taken, which keeps readers waiting only for the copying.
  queue_counters counters = queue_->counters(number_);
  std::uint64_t enobufs = queue_->enobufs();
  std::lock_guard hold(published_lock_);
  published_.stats = stats_;
  published_.counters = counters;
  published_.enobufs = enobufs;
  published_.ended = ended;
  if (!failure.empty())
    published_.failure = std::move(failure);
}

} // namespace veskorind
