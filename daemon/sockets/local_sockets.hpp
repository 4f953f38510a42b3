// The daemon's three local sockets in its runtime directory, served from
// its one thread:
//
//   control  (SOCK_SEQPACKET) each datagram goes to the module's control
//            input byte for byte, through a socket of the module's protocol
//            that holds the peer's capabilities
//   events   (SOCK_SEQPACKET) a peer joins the notification group and gets
//            every broadcast as one datagram, through a bounded queue
//   status   (SOCK_STREAM) one JSON request line, then JSON Lines
//
// A peer's privilege is taken once, when it connects: CAP_NET_ADMIN in the
// effective set of the process that connected, or user id 0. The socket
// files are mode 0660, so who may connect at all is the file's group.
//
// Timeouts: a status peer that has not sent its request, or has read
// nothing of its answer, within `request_timeout`, and an events peer
// that has read nothing for `listener_timeout` while datagrams wait for
// it, are dropped and counted.
#pragma once

#include "daemon/core/event_source.hpp"
#include "daemon/core/filter_daemon.hpp"
#include "daemon/core/log.hpp"
#include "daemon/sockets/listening_socket.hpp"
#include "daemon/sockets/poller.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace live {

inline constexpr std::int64_t second_in_nanoseconds = 1'000'000'000;

struct socket_settings {
  std::string runtime_dir;
  std::optional<gid_t> group; // none: the daemon's own group
  std::size_t event_queue = 256;
  std::int64_t request_timeout = 10 * second_in_nanoseconds;
  std::int64_t listener_timeout = 60 * second_in_nanoseconds;
  // Whether the peer holds CAP_NET_ADMIN; none: read from /proc.
  std::function<bool(const peer_credentials &)> privileged;
};

// What the sockets met, for status.
struct socket_counters {
  std::uint64_t control_datagrams = 0;
  std::uint64_t control_cut = 0;          // longer than the daemon takes
  std::uint64_t control_unprivileged = 0; // sent by peers without CAP_NET_ADMIN
  std::uint64_t control_records = 0;      // whole records in control datagrams
  std::uint64_t control_carried_out = 0;  // records the module carried out
  std::uint64_t control_refused = 0;      // records the module refused
  std::uint64_t events_refused = 0;       // peers without CAP_NET_ADMIN
  std::uint64_t listeners_timed_out = 0;
  std::uint64_t status_requests = 0;
  std::uint64_t status_timed_out = 0;
  std::uint64_t status_bad_requests = 0;
};

// One member of the notification group as status shows it.
struct listener_stats {
  peer_credentials peer;
  std::size_t queued = 0;
  std::size_t dropped = 0;
};

// What the three sockets share.
struct socket_context {
  filter_daemon &daemon;
  logger &log;
  poller &events;
  const socket_settings &settings;
  socket_counters &counters;
};

class control_socket;
class events_socket;
class status_socket;

class local_sockets final : public event_source {
public:
  // Makes the three sockets; throws std::runtime_error saying why one
  // cannot be made (the ones made are closed again). Peers are served once
  // the loop runs, after the daemon has started.
  local_sockets(filter_daemon &daemon, logger &log, socket_settings settings);
  ~local_sockets() override;

  [[nodiscard]] int fd() const override { return poller_.fd(); }
  void handle() override;
  void tend() override;
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const override;

  [[nodiscard]] const socket_counters &counters() const { return counters_; }
  [[nodiscard]] std::vector<listener_stats> listeners() const;

private:
  socket_settings settings_;
  socket_counters counters_;
  poller poller_;
  socket_context context_;
  std::unique_ptr<control_socket> control_;
  std::unique_ptr<events_socket> events_;
  std::unique_ptr<status_socket> status_;
};

// The privilege of a peer from /proc/PID/status.
[[nodiscard]] bool peer_holds_net_admin(const peer_credentials &peer);

} // namespace live
