// The daemon's one thread: it waits on the queue's descriptor, a timer
// descriptor armed for the stand-in's next timer and a signal descriptor,
// and hands each to the daemon in turn.
//
//   packets ready   -> the batch is handled (time first moves to now)
//   timer expired   -> time moves to now, so the due timers run
//   SIGHUP          -> the rules file is reloaded
//   SIGTERM, SIGINT -> the loop returns
//
// A queue without a descriptor (a capture, a test's queue) is always
// ready: the loop reads it until it ends, looking at signals every few
// batches.
#pragma once

#include "daemon/core/event_source.hpp"
#include "daemon/core/filter_daemon.hpp"

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace veskorind {

// Blocks SIGHUP, SIGTERM and SIGINT on the calling thread (and the
// threads it starts), so that one sent while the daemon starts waits for
// the loop instead of ending the daemon half set up.
void hold_loop_signals();

class event_loop {
public:
  // Blocks SIGHUP, SIGTERM and SIGINT on this thread, so that they arrive
  // only through the loop's signal descriptor. Throws std::runtime_error
  // when a descriptor cannot be made.
  event_loop(filter_daemon &daemon, logger &log);
  ~event_loop();
  event_loop(const event_loop &) = delete;
  event_loop &operator=(const event_loop &) = delete;

  // Waits on `source` too, from now on; it outlives the loop.
  void add_source(event_source &source);

  // What one turn did.
  struct turn {
    int stop = 0;     // SIGTERM or SIGINT when one came, else 0
    bool idle = true; // nothing was ready: the wait ran out
  };

  // Runs until SIGTERM or SIGINT (returned) or the end of the queue (0).
  int run();

  // One turn on the calling thread: waits at most `timeout_ms` (-1: until
  // something is ready) and handles what is ready. A queue without a
  // descriptor is ready while it has not ended, so the wait is then 0.
  turn run_once(int timeout_ms);

private:
  // What runs when a descriptor of the loop is ready; the epoll set's
  // data points at it. Handlers run in the order they were added.
  struct handler {
    std::function<void(turn &done)> run;
    bool ready = false;
  };

  int run_always_ready();
  // Watches `fd` (none: -1) with `run`; returns the handler.
  handler &add_handler(int fd, std::function<void(turn &done)> run);
  void take_timer();
  void take_packets(turn &done);
  std::optional<int> take_signals();
  void arm_timer();
  void release();

  filter_daemon &daemon_;
  logger &log_;
  sigset_t handled_{};
  sigset_t previous_{};
  int epoll_ = -1;
  int timer_ = -1;
  int signals_ = -1;
  std::optional<std::int64_t> armed_for_;
  // Signals first, so that a reload comes before the packets that came
  // with it, then the timer, the packets and the sources in the order
  // they were added.
  std::vector<std::unique_ptr<handler>> handlers_;
  handler *packets_ = nullptr;
  std::vector<event_source *> sources_;
};

} // namespace veskorind
