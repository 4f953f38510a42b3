// The events socket: a peer that connects joins the module's notification
// group through a socket of the module's protocol opened with its
// capabilities, so that the group's own check refuses a peer without
// CAP_NET_ADMIN (closed, with the reason logged). Each broadcast reaches
// every member as one datagram, the module's bytes. A member's socket
// holds at most `event_queue` datagrams that the peer has not taken yet;
// past that, whole datagrams are dropped and counted for that member
// alone, and nothing waits for it. A member that stays behind (it has not
// read all it was sent) for `listener_timeout` is dropped. What is passed
// on in a turn is bounded by the turn's bytes; the rest goes on the next.
#pragma once

#include "daemon/sockets/local_sockets.hpp"
#include "daemon/sockets/socket_listener.hpp"

#include <map>

namespace veskorind {

class events_socket {
public:
  // Throws std::runtime_error when the socket cannot be made.
  explicit events_socket(socket_context &context);
  ~events_socket();

  // Passes on what waits for each member, and drops members that have
  // read nothing for too long.
  void tend();
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const;
  [[nodiscard]] std::vector<listener_stats> listeners() const;

private:
  struct member;
  void take(accepted_connection &connection);
  void ready(int fd, std::uint32_t events);
  // False when the member is gone.
  bool pass_on(int fd, member &to);
  [[nodiscard]] bool caught_up(int fd, const member &to) const;
  void close(int fd);

  socket_context &context_;
  socket_listener listener_;
  std::map<int, member> members_;
  bool behind_budget_ = false; // the turn's bytes ran out with datagrams waiting
};

} // namespace veskorind
