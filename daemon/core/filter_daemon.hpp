// The daemon's state and what it does, apart from waiting: the hosted
// module with its rule set, the queue the packets come from, the time the
// stand-in keeps, and the counters of what passed.
//
// Time: the stand-in's jiffies start at the start tick when the module is
// loaded and follow the clock at HZ ticks a second from then on. Every
// step that lets the module run (a batch of packets, a timer's wake-up)
// first moves time to the clock's present, so that every timer due by then
// has run, each at its own tick.
#pragma once

#include "daemon/core/log.hpp"
#include "daemon/core/packet_path.hpp"
#include "daemon/core/queue_watch.hpp"
#include "daemon/core/rule_reload.hpp"
#include "daemon/core/rule_table.hpp"
#include "daemon/core/timer_lag.hpp"
#include "daemon/queue/daemon_clock.hpp"
#include "daemon/queue/queue.hpp"
#include "daemon/queue/queue_rules.hpp"
#include "report/list_names.hpp"

#include "fastpath/cache.hpp"
#include "frontend/control.hpp"
#include "frontend/module_driver.hpp"
#include "report/report.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veskorind {

// Binds the queue numbers given; throws std::runtime_error naming the
// queue and the reason when it cannot.
using queue_factory =
    std::function<std::unique_ptr<packet_queue>(std::span<const std::uint16_t> queues)>;

struct daemon_settings {
  std::string rules_path;
  // The names that rules may give lists, read again at each reload; a
  // path of "" for none.
  names_file_choice names;
  // The chain for packets queued from PREROUTING and POSTROUTING, which
  // have none of their own in the filter table.
  std::string chain = kernel::input_chain;
  u32 start_jiffies = kernel::default_start_jiffies;
  // The clock is the packets' own (a dry run on captures): every timer
  // runs at its own tick of that clock, so none is counted as late.
  bool packet_time = false;
  // Told of reloads (see rule_reload); may be empty.
  std::function<void(const char *state)> tell_manager;
};

// Where the kernel-side fast path runs, or why it does not.
struct fast_path_state {
  bool on = false;
  std::vector<std::string> interfaces; // attached at their ingress
  std::uint32_t mark = 0;              // the bit accepted packets carry
  std::string off_reason;              // "" when on or not asked for
};

// What the module broadcast to the notification group.
struct notification_counts {
  std::uint64_t datagrams = 0;
  std::uint64_t add_records = 0;
  std::uint64_t del_records = 0;
};

class filter_daemon final : private module_observer {
public:
  // `observer` is told of every control datagram sent, notification and
  // kernel log line, with the tick counted from the start. Throws
  // std::runtime_error when the reload's descriptor cannot be made.
  filter_daemon(daemon_settings settings, daemon_clock &time, filter_observer &observer,
                logger &log);
  ~filter_daemon();
  filter_daemon(const filter_daemon &) = delete;
  filter_daemon &operator=(const filter_daemon &) = delete;

  // Boots the stand-in at the start tick, loads the module, installs the
  // rules and sends the control datagrams due at the start; those with a
  // later time go each at its tick, as time reaches it. Returns the packet
  // filter's refusals (nothing is sent then). Throws std::runtime_error
  // when the module does not load.
  [[nodiscard]] diagnostics start(rule_set rules, std::vector<control_datagram> control);

  // Binds the queues through `open`; what it throws goes to the caller.
  void bind(const queue_factory &open, std::span<const std::uint16_t> queues);
  // The queues are bound and read by others (a worker for each, see
  // queue_workers): the daemon holds no queue, and `counts` stands for
  // theirs until the next bind.
  void bind_served(std::span<const std::uint16_t> queues, const queue_counts &counts);
  // The queue the loop reads, if it reads one; none when workers serve
  // every queue.
  [[nodiscard]] packet_queue *queue() { return queue_.get(); }
  // The counts of the queues, whoever reads them; valid once bound.
  [[nodiscard]] const queue_counts &counts() const { return *counts_; }

  // Handles the packets that wait: time moves to now, each packet runs
  // through its chain, the verdicts go back. Returns how many there were.
  std::size_t handle_packets();

  // Moves the stand-in's time to the clock's present, sending each
  // control datagram due on the way at its tick.
  void catch_up();
  // As catch_up, before an answer that shows the lists: what the fast
  // path renewed has reached the module's entries.
  void observe();
  // Sends the control datagrams still waiting for their time, each at its
  // tick (the end of a dry run's captures).
  void send_remaining_control();
  // Moves time on, timer by timer, until no entry is left to expire and no
  // notification waits.
  void drain();
  // Tells the observer what the module logged and broadcast since it was
  // last told.
  void collect();
  // When the earliest pending timer is due, on the clock.
  [[nodiscard]] std::optional<std::int64_t> next_wake() const;
  [[nodiscard]] std::int64_t clock_now() { return clock_.now_nanoseconds(); }

  // Hands a local peer's control datagram to the module's control input
  // through `from`, a socket opened with the peer's capabilities; time
  // first moves to now, and what the module logs and broadcasts is
  // reported. `records` are the datagram's whole records, told to the
  // filter_observer when `privileged`. The lines the module logged handling it
  // go to `logged` too, when given. Returns what the send returned.
  int send_from(kernel::user_socket &from, std::span<const std::uint8_t> datagram,
                std::span<const record> records, bool privileged,
                std::vector<std::string> *logged = nullptr);
  // The hosted module, between start() and stop().
  [[nodiscard]] module_session &module() { return module_->session(); }

  // Reads the rules file again, off the loop's thread, and puts it in place
  // of the installed set in steps (see rule_reload); when it cannot be
  // read, does not parse or is refused, logs why and keeps the installed
  // set. `answer`, if any, hears the outcome.
  void start_reload(reload_answer answer = {});
  // The reload as a source of the loop: it must be added to the loop that
  // runs the daemon.
  [[nodiscard]] rule_reload &reload() { return reload_; }

  // Keeps `cache` in step with the module from now on: the set in place
  // and its lists go in now, lists again after every control datagram,
  // everything is handed on while a reload installs (filter_daemon_fast_path.cpp).
  void use_fast_path(std::unique_ptr<fastpath::cache> cache, fast_path_state state);
  // Tells the fast path that it is off, and why; for status.
  void fast_path_off(fast_path_state state) { fast_path_state_ = std::move(state); }
  [[nodiscard]] const fast_path_state &fast_path() const { return fast_path_state_; }

  // Logs one line of counters for each queue, one of the queue socket's
  // overruns and one of the timer lag.
  void log_counters();

  // Unbinds the queue, removes every rule and unloads the module. Returns
  // "" when nothing was left behind, otherwise what was.
  [[nodiscard]] std::string stop();

  [[nodiscard]] const std::map<std::uint16_t, queue_stats> &stats() const { return stats_; }
  // A path for packets filtered on another thread, between start() and
  // stop().
  [[nodiscard]] packet_path make_packet_path();
  // Puts the counts of a queue that another thread filters in place of
  // the ones kept here.
  void set_stats(std::uint16_t queue, const queue_stats &stats) { stats_[queue] = stats; }
  // Tells the queue watch that a queue filtered on another thread has
  // received packets since it was last told.
  void packets_seen(std::uint16_t queue);
  [[nodiscard]] const timer_lag &lag() const { return lag_; }
  [[nodiscard]] const notification_counts &notifications() const { return notifications_; }
  [[nodiscard]] const queue_watch &watch() const { return watch_; }
  // The operator's queue rules beside the verdicts, as last read
  // (queue_rule_reader.hpp).
  [[nodiscard]] const queue_rule_status &queue_rule() const { return queue_rule_; }
  void set_queue_rule(queue_rule_status status) { queue_rule_ = std::move(status); }
  [[nodiscard]] const rule_table &rules() const { return rules_; }
  // Ticks since the start.
  [[nodiscard]] std::uint64_t tick() const;
  // The counters, rules and policies now, as a replay sums them up, with
  // the lists read when a filter_observer asks for them (captures left for the
  // caller).
  [[nodiscard]] filter_summary summary() const;

private:
  void control_sent(std::uint64_t tick, std::span<const record> records) override;
  void notification(std::uint64_t tick, std::span<const record> records) override;
  void kernel_log(std::uint64_t tick, std::string_view line) override;
  void partial_record(std::uint64_t tick, std::string_view message) override;

  void advance_to(std::uint64_t target);
  void fast_path_rules_changed();
  void fast_path_before_control(std::span<const record> records);
  void fast_path_lists_changed(std::span<const record> records);
  void fast_path_notified(std::span<const record> records);
  void fast_path_timers_due(std::uint64_t target);
  void fast_path_look_ahead();
  void fast_path_timers_ran();
  void fold_fast_path(filter_summary &summary) const;
  void tell_fast_path_troubles();
  void send_control_until(std::optional<std::uint64_t> tick);
  [[nodiscard]] std::uint64_t ticks_now();

  daemon_settings settings_;
  daemon_clock &clock_;
  filter_observer &observer_;
  std::vector<std::string> *log_capture_ = nullptr; // the lines of the datagram being sent
  logger &log_;
  std::optional<module_driver> module_;
  std::int64_t start_nanoseconds_ = 0;
  rule_table rules_;
  rule_reload reload_;
  std::vector<control_datagram> control_; // sent up to next_control_
  std::size_t next_control_ = 0;
  std::unique_ptr<packet_queue> queue_;
  const queue_counts *counts_ = nullptr; // queue_, or the workers' counts
  std::vector<std::uint16_t> queue_numbers_;
  std::map<std::uint16_t, queue_stats> stats_;
  timer_lag lag_;
  notification_counts notifications_;
  // The built-in chains, resolved once the stand-in has booted; built-in
  // chains live as long as the boot.
  hook_chains chains_;
  std::optional<packet_path> path_;
  queue_watch watch_{log_};
  std::unique_ptr<fastpath::cache> fast_path_;
  fast_path_state fast_path_state_;
  queue_rule_status queue_rule_;
};

} // namespace veskorind
