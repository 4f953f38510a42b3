// The control socket: each datagram a peer sends goes to the module's
// control input as it came, through a socket of the module's protocol
// opened with the peer's capabilities, so that the module itself ignores
// a peer without CAP_NET_ADMIN. Such a peer is logged once, when it
// connects. A datagram longer than the daemon takes is cut and counted.
#pragma once

#include "daemon/sockets/local_sockets.hpp"

#include <map>
#include <vector>

namespace live {

class control_socket {
public:
  // Throws std::runtime_error when the socket cannot be made.
  explicit control_socket(socket_context &context);
  ~control_socket();

private:
  struct peer;
  void accept();
  void receive(int fd, std::uint32_t events);
  void close(int fd);

  socket_context &context_;
  listening_socket listener_;
  std::map<int, peer> peers_;
  std::vector<std::uint8_t> buffer_;
};

} // namespace live
