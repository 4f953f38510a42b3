#include "daemon/core/queue_workers.hpp"

#include "daemon/core/queue_worker.hpp"

#include <fmt/format.h>

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veskorind {

namespace {

// The length of one jiffy; an HZ of 250 would give 4,000,000 ns.
constexpr long nanoseconds_per_tick = 1'000'000'000L / HZ;

// Reads errno, so it must get the result straight from the call that may have failed.
int checked(int result, const char *what) {
  if (result < 0)
    throw std::runtime_error(fmt::format("{} failed: {}", what, std::strerror(errno)));
  return result;
}

} // namespace

queue_workers::queue_workers(filter_daemon &daemon, logger &log, std::vector<unsigned int> cpus,
                             std::chrono::microseconds spin)
    : daemon_(daemon), log_(log), cpus_(std::move(cpus)), spin_(spin) {
  tick_ = checked(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create");
  itimerspec every_tick{};
  every_tick.it_interval.tv_nsec = nanoseconds_per_tick;
  every_tick.it_value.tv_nsec = nanoseconds_per_tick;
  if (timerfd_settime(tick_, 0, &every_tick, nullptr) < 0) {
    ::close(tick_);
    checked(-1, "timerfd_settime");
  }
}

queue_workers::~queue_workers() {
  stop();
  ::close(tick_);
}

void queue_workers::bind(const queue_factory &open, std::span<const std::uint16_t> queues) {
  start(open, queues);
  daemon_.bind_served(queues, *this);
}

void queue_workers::start(const queue_factory &open, std::span<const std::uint16_t> queues) {
  try {
    for (std::uint16_t number : queues) {
      std::optional<unsigned int> cpu;
      if (!cpus_.empty())
        cpu = cpus_[workers_.size() % cpus_.size()];
      auto counted = daemon_.stats().find(number);
      workers_.push_back(std::make_unique<queue_worker>(
          number, open(std::span<const std::uint16_t>(&number, 1)), daemon_.make_packet_path(), cpu,
          counted == daemon_.stats().end() ? queue_stats{} : counted->second, spin_));
    }
  } catch (...) {
    workers_.clear();
    throw;
  }
  packets_taken_.assign(workers_.size(), 0);
}

void queue_workers::stop() {
  for (const std::unique_ptr<queue_worker> &worker : workers_)
    worker->stop();
  take_counts();
  report_failures();
}

void queue_workers::wait_for_end() {
  for (const std::unique_ptr<queue_worker> &worker : workers_)
    worker->join();
  take_counts();
  report_failures();
}

void queue_workers::handle() {
  // Reading the timer clears its readiness, or the loop would be woken again at once. Ticks missed
  // meanwhile come as one count, and a single pass makes up for them.
  std::uint64_t expirations = 0;
  (void)::read(tick_, &expirations, sizeof expirations);
  daemon_.catch_up();
  daemon_.collect();
  take_counts();
  report_failures();
}

// A number without a worker gets default counters rather than an error.
queue_counters queue_workers::counters(std::uint16_t queue) const {
  for (const std::unique_ptr<queue_worker> &worker : workers_)
    if (worker->number() == queue)
      return worker->counts().counters;
  return {};
}

std::uint64_t queue_workers::enobufs() const {
  std::uint64_t sum = 0;
  for (const std::unique_ptr<queue_worker> &worker : workers_)
    sum += worker->counts().enobufs;
  return sum;
}

void queue_workers::take_counts() {
  packets_taken_.resize(workers_.size(), 0);
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    const queue_stats stats = workers_[i]->counts().stats;
    daemon_.set_stats(workers_[i]->number(), stats);
    // The total is compared with the one at the last call, so the daemon is told of packets only
    // for queues whose count changed between the two.
    if (stats.packets != packets_taken_[i])
      daemon_.packets_seen(workers_[i]->number());
    packets_taken_[i] = stats.packets;
  }
}

// A worker that failed has left its queue, which the kernel then fails
// open or closed as it was bound; the log says so once.
void queue_workers::report_failures() {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    std::string failure = workers_[i]->counts().failure;
    // The failure text stays published after the thread has ended and is met again at each tick;
    // the index in reported_ keeps it to one log line.
    if (failure.empty() || reported_.contains(i))
      continue;
    reported_.insert(i);
    log_.error(fmt::format("{}; its worker stopped", failure));
  }
}

} // namespace veskorind
