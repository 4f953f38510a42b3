// The control socket: each datagram of records a peer sends goes to the
// module's control input as it came, through a socket of the module's
// protocol opened with the peer's capabilities, so that the module itself
// ignores a peer without CAP_NET_ADMIN; a shorter datagram is a request to
// the daemon (daemon_requests.hpp). Each datagram is answered with one
// reply, in order:
//
//   records   {"type":"control","records":N,"log":["...", ...]}: the whole
//             records it held, and the lines the module logged handling it
//             (the first 64; "log_not_told": M counts the rest)
//   request   what the request handler answers, when it is done
//   otherwise {"type":"error","message":"..."}: an unknown request, or
//             anything from a peer without CAP_NET_ADMIN (its records
//             still go to the module, which ignores them)
//
// Replies are sent without blocking. A peer whose reply does not fit in
// its receive buffer, or that has `replies_waiting_at_most` replies not
// sent yet, is not read from until they have gone out.
//
// A peer without CAP_NET_ADMIN is logged when it connects, at most once a
// second with a count of those not logged. A datagram longer than the
// daemon takes is cut and counted.
#pragma once

#include "daemon/sockets/local_sockets.hpp"
#include "daemon/sockets/socket_listener.hpp"

#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace veskorind {

class control_socket {
public:
  // Throws std::runtime_error when the socket cannot be made.
  explicit control_socket(socket_context &context);
  ~control_socket();

  // Replies a peer has not been sent yet, past which it is not read from.
  static constexpr std::size_t replies_waiting_at_most = 8;

private:
  struct peer;
  void take(accepted_connection &connection);
  void receive(const std::shared_ptr<peer> &from, std::uint32_t events);
  // How long the next datagram is; none when none waits or the peer ended.
  [[nodiscard]] std::optional<std::size_t> next_length(peer &from, std::uint32_t events);
  void take_records(peer &from, std::size_t length);
  void take_request(const std::shared_ptr<peer> &from, std::size_t length);
  // A slot for the next reply, and a way to fill it later.
  [[nodiscard]] answer_fn reserve_reply(const std::shared_ptr<peer> &to);
  void reply(peer &to, std::string text);
  // Sends what is ready, in order; false when the peer is gone.
  bool send_replies(peer &to);
  void watch(peer &to);
  void close(int fd);

  socket_context &context_;
  socket_listener listener_;
  std::map<int, std::shared_ptr<peer>> peers_;
  std::vector<std::uint8_t> buffer_;
};

} // namespace veskorind
