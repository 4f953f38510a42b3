// What the three local sockets share about their listening socket: it is
// made in the runtime directory, watched by the poller and the accept
// limits from construction to destruction, and each connection that the
// limits let in, within the turn's budget, is handed to the socket that
// owns the listener.
#pragma once

#include "daemon/sockets/local_sockets.hpp"

#include <functional>

namespace veskorind {

class socket_listener {
public:
  using taker = std::function<void(accepted_connection &connection)>;

  // Listens on `name` in the runtime directory with `type`; `take` gets
  // each connection let in. Throws std::runtime_error when the socket
  // cannot be made.
  socket_listener(socket_context &context, const char *name, int type, taker take);
  ~socket_listener();
  socket_listener(const socket_listener &) = delete;
  socket_listener &operator=(const socket_listener &) = delete;

private:
  void accept();

  socket_context &context_;
  listening_socket socket_;
  taker take_;
};

} // namespace veskorind
