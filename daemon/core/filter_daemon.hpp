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

#include "daemon/core/daemon_clock.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/rule_table.hpp"
#include "daemon/core/timer_lag.hpp"
#include "daemon/queue/queue.hpp"

#include "frontend/control.hpp"
#include "frontend/session.hpp"
#include "tools/clock.hpp"
#include "tools/report.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace live {

// Binds the queue numbers given; throws std::runtime_error naming the
// queue and the reason when it cannot.
using queue_factory =
    std::function<std::unique_ptr<packet_queue>(std::span<const std::uint16_t> queues)>;

struct daemon_settings {
  std::string rules_path;
  // The chain for packets queued from PREROUTING and POSTROUTING, which
  // have none of their own in the filter table.
  std::string chain = host::input_chain;
  u32 start_jiffies = host::default_start_jiffies;
};

// What the module broadcast to the notification group.
struct notification_counts {
  std::uint64_t datagrams = 0;
  std::uint64_t add_records = 0;
  std::uint64_t del_records = 0;
};

// What one queue met. Every packet gets a verdict: packets = accepted +
// dropped; not-IPv4 and malformed packets are among the accepted.
struct queue_stats {
  std::uint64_t packets = 0;
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
  std::uint64_t not_ipv4 = 0;
  std::uint64_t malformed = 0;
};

class filter_daemon {
public:
  // `events` is told of every control datagram sent, notification and
  // kernel log line, with the tick counted from the start.
  filter_daemon(daemon_settings settings, clock &time, reporter &events, logger &log);
  ~filter_daemon();
  filter_daemon(const filter_daemon &) = delete;
  filter_daemon &operator=(const filter_daemon &) = delete;

  // Boots the stand-in at the start tick, loads the module, installs the
  // rules and sends the control datagrams. Returns the packet filter's
  // refusals (nothing is sent then). Throws std::runtime_error when the
  // module does not load.
  [[nodiscard]] diagnostics start(rule_set rules, const std::vector<control_datagram> &control);

  // Binds the queues through `open`; what it throws goes to the caller.
  void bind(const queue_factory &open, std::span<const std::uint16_t> queues);
  [[nodiscard]] packet_queue &queue() { return *queue_; }

  // Handles the packets that wait: time moves to now, each packet runs
  // through its chain, the verdicts go back. Returns how many there were.
  std::size_t handle_packets();

  // Moves the stand-in's time to the clock's present.
  void catch_up();
  // When the earliest pending timer is due, on the clock.
  [[nodiscard]] std::optional<std::int64_t> next_wake() const;
  [[nodiscard]] std::int64_t clock_now() { return clock_.now_nanoseconds(); }

  // Hands a local peer's control datagram to the module's control input
  // through `from`, a socket opened with the peer's capabilities; time
  // first moves to now, and what the module logs and broadcasts is
  // reported. `records` are the datagram's whole records, told to the
  // reporter when `privileged`; the module's log lines that handling it
  // produced are added to `log_lines` when given. Returns what the send
  // returned.
  int send_from(host::user_socket &from, std::span<const std::uint8_t> datagram,
                std::span<const record> records, bool privileged,
                std::vector<std::string> *log_lines = nullptr);
  // The hosted module, between start() and stop().
  [[nodiscard]] module_session &module() { return *module_; }

  // Reads the rules file again and puts it in place of the installed set;
  // when it cannot be read, does not parse or is refused, logs why and
  // keeps the installed set. Returns whether the new set is in place.
  bool reload();

  // Logs one line of counters for each queue and one of the timer lag.
  void log_counters();

  // Unbinds the queue, removes every rule and unloads the module. Returns
  // "" when nothing was left behind, otherwise what was.
  [[nodiscard]] std::string stop();

  [[nodiscard]] const std::map<std::uint16_t, queue_stats> &stats() const { return stats_; }
  [[nodiscard]] const timer_lag &lag() const { return lag_; }
  [[nodiscard]] const notification_counts &notifications() const { return notifications_; }
  // Ticks since the start.
  [[nodiscard]] std::uint64_t tick() const;
  // The counters, rules and policies now, as a replay sums them up, with
  // the lists read when a reporter asks for them (captures left for the
  // caller).
  [[nodiscard]] replay_summary summary() const;

private:
  verdict filter(const queued_packet &packet);
  [[nodiscard]] host::chain_handle chain_of(hook from) const;
  void report_events(std::uint64_t tick, std::vector<std::string> *log_lines = nullptr);
  void send_control(const control_datagram &datagram);
  void log_enobufs();
  [[nodiscard]] std::uint64_t ticks_now();

  daemon_settings settings_;
  clock &clock_;
  reporter &events_;
  logger &log_;
  std::optional<module_session> module_;
  std::optional<replay_clock> ticks_;
  std::int64_t start_nanoseconds_ = 0;
  rule_table rules_;
  std::unique_ptr<packet_queue> queue_;
  std::vector<std::uint16_t> queue_numbers_;
  std::map<std::uint16_t, queue_stats> stats_;
  timer_lag lag_;
  notification_counts notifications_;
  std::vector<verdict> verdicts_;
  std::vector<std::uint8_t> packet_bytes_; // zeros past what a packet copies
  // The built-in chains, resolved once the stand-in has booted; built-in
  // chains live as long as the boot.
  host::chain_handle input_, forward_, output_, other_hooks_;
  std::map<std::uint16_t, std::uint64_t> enobufs_logged_;
  std::optional<std::int64_t> enobufs_logged_at_;
};

} // namespace live
