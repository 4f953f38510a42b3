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
// A datagram on the control socket shorter than one record is a request
// to the daemon itself (daemon_requests.hpp); every datagram is answered
// with one reply datagram, in order. A peer whose reply cannot be sent yet
// is not read from until it has gone out, so a peer that never reads
// stalls only itself.
//
// A peer's privilege is taken once, when it connects: CAP_NET_ADMIN in
// the daemon's user namespace, held by the process that connected
// (peer_privilege.hpp). The socket files are mode 0660, so who may connect
// at all is the file's group.
//
// Bounds, so that no peer holds the loop or its memory:
//   - each turn of the loop gives the sockets `control_records_per_turn`
//     records of module work (a datagram is taken whole, and only while it
//     fits in what is left of the turn, or as the turn's first) and
//     `answer_bytes_per_turn` bytes of status answers and of events;
//   - a status answer is made a piece at a time as the peer reads it: a
//     peer holds its answer's head (the daemon, queue, socket, listener,
//     rule and policy lines) and then one piece of list lines at a time;
//     all status peers together hold at most `status_bytes_in_all`, past
//     which a request waits for room;
//   - each turn takes at most `accepts_per_turn` connections, those
//     closed at once included;
//   - a status answer is made a piece at a time (its head, then at most
//     256 entries of the lists a piece): each turn makes at most
//     `status_pieces_per_turn` pieces, and each user's peers together at
//     most `status_pieces_per_second` a second; a peer past its user's
//     share waits, out of the poll set, for the next second;
//   - connections: see accept_limits.hpp.
//
// Timeouts: a status peer that has not sent its request, or whose socket
// has stayed full (it read nothing of its answer), for `request_timeout`,
// and an events peer
// that has read nothing for `listener_timeout` while datagrams wait for
// it, are dropped and counted.
#pragma once

#include "daemon/core/event_source.hpp"
#include "daemon/core/filter_daemon.hpp"
#include "daemon/core/log.hpp"
#include "daemon/sockets/accept_limits.hpp"
#include "daemon/sockets/daemon_requests.hpp"
#include "daemon/sockets/listening_socket.hpp"
#include "daemon/sockets/poller.hpp"
#include "daemon/sockets/warning_limit.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veskorind {

inline constexpr std::int64_t second_in_nanoseconds = 1'000'000'000;

struct socket_settings {
  std::string runtime_dir;
  std::optional<gid_t> group; // none: the daemon's own group
  std::size_t event_queue = 256;
  std::int64_t request_timeout = 10 * second_in_nanoseconds;
  std::int64_t listener_timeout = 60 * second_in_nanoseconds;
  // Whether the peer holds CAP_NET_ADMIN; none: peer_holds_net_admin.
  std::function<bool(const peer_credentials &)> privileged;
  // Requests to the daemon; none: each is answered with an error.
  request_handler requests;
  std::size_t connections_per_uid = 32;
  int descriptor_reserve = 16;
  // Connections taken in one turn over the three sockets, those closed at
  // once over a user's limit too; and how long a socket takes none after
  // one of those.
  std::size_t accepts_per_turn = 32;
  std::int64_t over_limit_pause = second_in_nanoseconds / 10;
  std::size_t control_records_per_turn = 4096;
  std::size_t answer_bytes_per_turn = 256 * 1024;
  // Pieces of status answers (a head, or a piece of a walk over the
  // lists) made in one turn over all peers, and a second for each user.
  std::size_t status_pieces_per_turn = 64;
  std::size_t status_pieces_per_second = 1024;
  std::size_t status_bytes_in_all = 16 * 1024 * 1024;
};

// What the sockets met, for status.
struct socket_counters {
  std::uint64_t control_datagrams = 0;    // of records, handed to the module
  std::uint64_t control_requests = 0;     // shorter than a record: to the daemon
  std::uint64_t control_cut = 0;          // longer than the daemon takes
  std::uint64_t control_unprivileged = 0; // sent by peers without CAP_NET_ADMIN
  std::uint64_t control_records = 0;      // whole records in control datagrams
  std::uint64_t control_carried_out = 0;  // records the module carried out
  std::uint64_t control_refused = 0;      // records the module refused
  std::uint64_t events_refused = 0;       // peers without CAP_NET_ADMIN
  std::uint64_t listeners_timed_out = 0;
  std::uint64_t gone_listener_drops = 0; // datagrams lost by listeners since gone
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

// What is left of one turn's work for the sockets.
struct turn_budget {
  std::size_t control_records = 0;
  std::size_t answer_bytes = 0;
  std::size_t accepts = 0;
  std::size_t status_pieces = 0;
};

// What the three sockets share.
struct socket_context {
  filter_daemon &daemon;
  logger &log;
  poller &descriptors;
  const socket_settings &settings;
  socket_counters &counters;
  accept_limits &limits;
  warning_limit &refusals; // of peers without CAP_NET_ADMIN
  turn_budget &budget;
  std::size_t &status_bytes_held; // by every status peer together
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
  // The connections the sockets hold, and whether they take more now.
  [[nodiscard]] std::size_t connections() const { return limits_.connections(); }
  [[nodiscard]] bool accepting() const { return !limits_.paused(); }
  // The bytes of status answers that the peers hold, made and not sent.
  [[nodiscard]] std::size_t status_bytes_held() const { return status_bytes_held_; }
  [[nodiscard]] std::vector<listener_stats> listeners() const;

private:
  void refill();

  socket_settings settings_;
  socket_counters counters_;
  poller poller_;
  accept_limits limits_;
  warning_limit refusals_;
  turn_budget budget_;
  std::size_t status_bytes_held_ = 0;
  socket_context context_;
  std::unique_ptr<control_socket> control_;
  std::unique_ptr<events_socket> events_;
  std::unique_ptr<status_socket> status_;
};

} // namespace veskorind
