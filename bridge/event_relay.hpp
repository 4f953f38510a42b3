// Every ADD and DEL the daemon announces, published on the fleet's stream
// with the router's name and the time. A thread of its own reads the
// daemon's events socket as fast as datagrams come, so that the daemon
// never holds a datagram for the bridge. Each message waits in a bounded
// buffer until the stream acknowledged it (a plain publish while the
// stream has no leader goes nowhere): they go out a window at a time,
// each with an id of its own so that the stream keeps one copy of a
// message sent again after a lost acknowledgement; a window with any
// failure is sent again whole. What does not fit in the buffer is
// dropped, oldest first, and counted.
#pragma once

#include "bridge/daemon_link.hpp"
#include "bridge/fleet_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace fleet {

struct relay_counters {
  std::atomic<std::uint64_t> published{0}; // acknowledged by the stream
  std::atomic<std::uint64_t> dropped{0};   // pushed out of a full buffer
  std::atomic<std::uint64_t> waiting{0};   // in the buffer now
  std::atomic<std::uint64_t> refused{0};   // publishes the stream did not acknowledge
  std::atomic<std::uint64_t> daemon_losses{0};
};

// One event message: subject, JSON payload and the id the stream tells
// copies apart by (set when it enters the buffer).
struct event_message {
  std::string subject;
  std::string payload;
  std::string id;
};

// The message for one record the daemon announced.
[[nodiscard]] event_message event_of(const std::string &router, const record &rec,
                                     const std::string &at);

// Messages waiting for the server, at most `bound` of them.
class event_buffer {
public:
  explicit event_buffer(std::size_t bound) : bound_(bound) {}
  // Adds one; true when the oldest had to go to make room.
  bool push(event_message message);
  [[nodiscard]] bool empty() const { return messages_.empty(); }
  [[nodiscard]] std::size_t size() const { return messages_.size(); }
  [[nodiscard]] const event_message &at(std::size_t i) const { return messages_[i]; }
  // Takes out the `count` oldest.
  void pop(std::size_t count);

private:
  std::size_t bound_;
  std::deque<event_message> messages_;
};

class event_relay {
public:
  // `server` is the bridge's connection, which outlives the relay.
  event_relay(std::string runtime_dir, std::string router, server_connection &server,
              std::size_t bound, log_fn log);
  ~event_relay();

  void start();
  void stop();

  [[nodiscard]] const relay_counters &counters() const { return counters_; }
  // Whether the daemon's events socket closed since the last call: the
  // daemon stopped or restarted.
  [[nodiscard]] bool take_daemon_loss() { return lost_.exchange(false); }

private:
  void run();
  // Sends what waits, a window at a time, and takes out of the buffer
  // each window the stream acknowledged whole.
  void publish_waiting();
  void send_window();
  enum class window { pending, acknowledged, failed };
  [[nodiscard]] window window_state();
  // Reads what came; false once the daemon closed the socket.
  bool read_datagrams(int fd);

  std::string runtime_dir_;
  std::string router_;
  server_connection &server_;
  event_buffer buffer_;
  log_fn log_;
  relay_counters counters_;
  jsCtx *jetstream_ = nullptr;
  std::atomic<std::uint64_t> window_failures_{0};
  std::size_t in_flight_ = 0; // the oldest messages of the buffer, sent
  std::chrono::steady_clock::time_point in_flight_since_{};
  std::string id_prefix_;
  std::uint64_t next_id_ = 0;
  std::atomic<bool> lost_{false};
  std::atomic<bool> stopping_{false};
  int wake_ = -1;
  std::thread thread_;
};

} // namespace fleet
