// The status socket: a peer sends one request line, gets the answer as
// JSON Lines and the end of the connection. Anyone who may open the
// socket file may ask. A peer that sends no whole request, or reads
// nothing of its answer, for `request_timeout` is dropped and counted.
#pragma once

#include "daemon/sockets/local_sockets.hpp"

#include <map>

namespace live {

class events_socket;

class status_socket {
public:
  // Throws std::runtime_error when the socket cannot be made. `members`
  // tells the listeners for the answer.
  status_socket(socket_context &context, const events_socket &members);
  ~status_socket();

  // Drops the peers that have waited too long.
  void tend();
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const;

private:
  struct peer;
  void accept();
  void ready(int fd, std::uint32_t events);
  void read_request(int fd, peer &from);
  void answer(int fd, peer &to);
  void close(int fd);

  socket_context &context_;
  const events_socket &members_;
  listening_socket listener_;
  std::map<int, peer> peers_;
};

} // namespace live
