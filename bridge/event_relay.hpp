// Every ADD and DEL the daemon announces, published on the fleet's stream
// with the router's name and the time. A thread of its own reads the
// daemon's events socket as fast as datagrams come, so that the daemon
// never holds a datagram for the bridge; what cannot be published while
// the server is away waits in a bounded buffer, and what does not fit is
// dropped, oldest first, and counted.
#pragma once

#include "bridge/daemon_link.hpp"
#include "bridge/fleet_server.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace fleet {

struct relay_counters {
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> daemon_losses{0};
};

// One event message: subject and JSON payload.
struct event_message {
  std::string subject;
  std::string payload;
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
  [[nodiscard]] const event_message &front() const { return messages_.front(); }
  void pop() { messages_.pop_front(); }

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
  void publish_waiting();
  // Reads what came; false once the daemon closed the socket.
  bool read_datagrams(int fd);

  std::string runtime_dir_;
  std::string router_;
  server_connection &server_;
  event_buffer buffer_;
  log_fn log_;
  relay_counters counters_;
  std::atomic<bool> lost_{false};
  std::atomic<bool> stopping_{false};
  int wake_ = -1;
  std::thread thread_;
};

} // namespace fleet
