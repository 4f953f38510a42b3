// Driving a hosted module, as every host of it does: time moves on to a
// tick with each timer due on the way run at its own tick, control
// datagrams go in, packets run through a chain, and what the module
// broadcast and logged goes to an observer, told at the tick it happened.
//
// Time counts ticks since the driver started, on the stand-in's 32-bit
// jiffies, which may wrap on the way. It moves only forward.
#pragma once

#include "frontend/records.hpp"
#include "frontend/session.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// What the module did, as the driver finds it. `tick` counts ticks since
// the driver started.
class module_observer {
public:
  virtual ~module_observer() = default;
  virtual void control_sent(std::uint64_t tick, std::span<const record> records) = 0;
  virtual void notification(std::uint64_t tick, std::span<const record> records) = 0;
  virtual void kernel_log(std::uint64_t tick, std::string_view line) = 0;
  // A notification datagram that ends in part of a record: its whole
  // records went to notification() first, and `message` says what was cut.
  virtual void partial_record(std::uint64_t tick, std::string_view message) = 0;
};

class module_driver {
public:
  // Boots the stand-in and loads the module (see module_session); time
  // starts at the boot's start tick. Throws std::runtime_error when the
  // module does not load.
  module_driver(const session_options &options, module_observer &observer);
  module_driver(const module_driver &) = delete;
  module_driver &operator=(const module_driver &) = delete;

  [[nodiscard]] module_session &session() { return session_; }

  // Ticks since the start.
  [[nodiscard]] std::uint64_t now() const { return now_; }
  // The tick at which the earliest pending timer runs; a timer that is due
  // but has not run yet runs at the next tick.
  [[nodiscard]] std::optional<std::uint64_t> next_timer() const;

  // Moves time on to `target` (nothing when it is not ahead). At each
  // expiry on the way, once the timers due then have run, tells the
  // observer what they did and then calls `timers_ran` with the tick.
  void advance_to(std::uint64_t target,
                  const std::function<void(std::uint64_t due)> &timers_ran = {});

  // Sends one datagram of `records` from the session's controller at the
  // present tick and tells the observer of it and of what it caused.
  // Returns what the send returned (the bytes sent, or an error).
  int send_control(std::span<const record> records);
  // Sends a datagram that came from elsewhere through `from` (a socket
  // with its sender's capabilities); the observer is told of `records`
  // when `tell` (a datagram the module takes), and of what it caused.
  int send_from(kernel::user_socket &from, std::span<const std::uint8_t> datagram,
                std::span<const record> records, bool tell);

  // Runs one IPv4 packet through a built-in chain at the present tick and
  // returns the verdict (NF_ACCEPT or NF_DROP). What it caused is told at
  // the next collect().
  [[nodiscard]] unsigned int filter(kernel::chain_handle chain,
                                    std::span<const std::uint8_t> packet,
                                    kernel::packet_interfaces interfaces = {});

  // Tells the observer the log lines and notification datagrams that came
  // since the last time, at the present tick.
  void collect();
  // Hands one notification datagram to the observer, at `tick`.
  void deliver(std::uint64_t tick, std::span<const std::uint8_t> datagram);

  // A notification buffer waits for its timer to be broadcast.
  [[nodiscard]] bool notification_pending() const;
  // Moves time on, timer by timer, until no entry is left to expire and no
  // notification waits, calling `timers_ran` as advance_to does.
  void drain(const std::function<void(std::uint64_t due)> &timers_ran = {});

  // Notification datagrams that ended in part of a record.
  [[nodiscard]] std::uint64_t partial_records() const { return partial_records_; }

  // Removes every rule and unloads the module; "" when nothing was left
  // behind, otherwise what was. What the unloading logged is not told.
  [[nodiscard]] std::string shut_down();

private:
  void step_to(std::uint64_t target);
  void collect_at(std::uint64_t tick);

  module_session session_;
  module_observer &observer_;
  u32 start_;
  std::uint64_t now_ = 0;
  std::uint64_t partial_records_ = 0;
  // kernel::activity() when the log and the listener were last read.
  std::optional<std::size_t> activity_seen_;
  // The socket buffer that every packet is filtered in, refilled each time.
  kernel::packet packet_;
};
