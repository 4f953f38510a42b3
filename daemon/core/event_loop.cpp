#include "daemon/core/event_loop.hpp"

#include <fmt/format.h>

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veskorind {

namespace {

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
// How often a source without a descriptor lets the loop look at signals.
constexpr std::uint64_t batches_between_signal_checks = 256;

sigset_t loop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

int checked(int result, const char *what) {
  if (result < 0)
    throw std::runtime_error(fmt::format("{} failed: {}", what, std::strerror(errno)));
  return result;
}

} // namespace

void hold_loop_signals() {
  sigset_t set = loop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

event_loop::event_loop(filter_daemon &daemon, logger &log)
    : daemon_(daemon), log_(log), handled_(loop_signals()) {
  checked(pthread_sigmask(SIG_BLOCK, &handled_, &previous_) == 0 ? 0 : -1, "pthread_sigmask");
  try {
    signals_ = checked(signalfd(-1, &handled_, SFD_NONBLOCK | SFD_CLOEXEC), "signalfd");
    timer_ = checked(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd_create");
    epoll_ = checked(epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
    add_handler(signals_, [this](turn &done) {
      if (std::optional<int> stop = take_signals())
        done.stop = *stop;
    });
    add_handler(timer_, [this](turn &) { take_timer(); });
    // With workers serving every queue the loop holds none and waits on
    // no packets.
    if (packet_queue *queue = daemon_.queue())
      packets_ = &add_handler(queue->fd(), [this](turn &done) { take_packets(done); });
  } catch (...) {
    release();
    throw;
  }
}

event_loop::~event_loop() {
  release();
}

// Signals that came after the loop's end are dropped with it: the daemon
// is stopping already, and unblocking them would end it half way.
void event_loop::release() {
  if (signals_ >= 0) {
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
  }
  for (int fd : {epoll_, timer_, signals_})
    if (fd >= 0)
      ::close(fd);
  epoll_ = timer_ = signals_ = -1;
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

event_loop::handler &event_loop::add_handler(int fd, std::function<void(turn &done)> run) {
  handlers_.push_back(std::make_unique<handler>(handler{.run = std::move(run), .ready = false}));
  handler &added = *handlers_.back();
  if (fd >= 0) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &added;
    checked(epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event), "epoll_ctl");
  }
  return added;
}

void event_loop::add_source(event_source &source) {
  add_handler(source.fd(), [&source](turn &) { source.handle(); });
  sources_.push_back(&source);
}

int event_loop::run() {
  if (packet_queue *queue = daemon_.queue(); queue && queue->fd() < 0)
    return run_always_ready();
  for (;;)
    if (turn done = run_once(-1); done.stop != 0)
      return done.stop;
}

// Batch after batch until the source ends; reading the signal descriptor
// costs a system call, so it is looked at every few batches.
int event_loop::run_always_ready() {
  for (std::uint64_t batch = 0;; ++batch) {
    if (batch % batches_between_signal_checks == 0)
      if (std::optional<int> stop = take_signals())
        return *stop;
    if (daemon_.queue()->ended())
      return 0;
    daemon_.handle_packets();
  }
}

// Waits for the next ready descriptors and runs their handlers in order
// (see handlers_), at the present tick, and last the sources' upkeep. A
// stop signal ends the turn at once.
event_loop::turn event_loop::run_once(int timeout_ms) {
  arm_timer();
  packet_queue *queue = daemon_.queue();
  bool always_ready = queue && queue->fd() < 0;
  epoll_event ready_list[16];
  int ready = epoll_wait(epoll_, ready_list, 16, always_ready ? 0 : timeout_ms);
  if (ready < 0) {
    if (errno == EINTR)
      return turn{};
    checked(ready, "epoll_wait");
  }
  turn done{.stop = 0, .idle = ready <= 0};
  for (int i = 0; i < ready; ++i)
    static_cast<handler *>(ready_list[i].data.ptr)->ready = true;
  if (always_ready && !queue->ended())
    packets_->ready = true;
  for (const std::unique_ptr<handler> &each : handlers_) {
    if (!each->ready)
      continue;
    each->ready = false;
    each->run(done);
    if (done.stop != 0) {
      for (const std::unique_ptr<handler> &left : handlers_)
        left->ready = false;
      return done;
    }
  }
  for (event_source *source : sources_)
    source->tend();
  return done;
}

void event_loop::take_timer() {
  std::uint64_t expirations = 0;
  (void)::read(timer_, &expirations, sizeof expirations);
  armed_for_.reset();
  daemon_.catch_up();
}

void event_loop::take_packets(turn &done) {
  daemon_.handle_packets();
  done.idle = false;
}

// Handles SIGHUP at once; returns the first stop signal.
std::optional<int> event_loop::take_signals() {
  signalfd_siginfo info{};
  while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGHUP) {
      log_.info("SIGHUP: reloading the rules");
      daemon_.start_reload();
      continue;
    }
    log_.info(fmt::format("{}: stopping", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
    return static_cast<int>(info.ssi_signo);
  }
  return std::nullopt;
}

// The timer descriptor fires when the stand-in's next timer is due; it is
// set again only when that changes.
void event_loop::arm_timer() {
  std::optional<std::int64_t> wake = daemon_.next_wake();
  for (const event_source *source : sources_)
    if (std::optional<std::int64_t> deadline = source->next_deadline())
      wake = wake ? std::min(*wake, *deadline) : *deadline;
  if (wake == armed_for_)
    return;
  itimerspec when{};
  if (wake) {
    // Relative to the daemon's clock: the loop's descriptor runs on the
    // monotonic clock, whatever clock the daemon follows.
    std::int64_t in = std::max<std::int64_t>(*wake - daemon_.clock_now(), 1);
    when.it_value.tv_sec = in / nanoseconds_per_second;
    when.it_value.tv_nsec = in % nanoseconds_per_second;
  }
  checked(timerfd_settime(timer_, 0, &when, nullptr), "timerfd_settime");
  armed_for_ = wake;
}

} // namespace veskorind
