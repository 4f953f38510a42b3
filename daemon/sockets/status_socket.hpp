// The status socket: a peer sends one request line, gets the answer as
// JSON Lines and the end of the connection. Anyone who may open the
// socket file may ask. A peer that sends no whole request, or whose socket
// stays full (it reads nothing of its answer), for `request_timeout` is
// dropped and counted; time its answer waits on the daemon is not its.
//
// The answer is made a piece at a time, each once the last one is out; a
// peer holds at most its answer's head and one piece. All peers together
// hold at most `status_bytes_in_all`: a peer whose next piece (or whose
// request's head) does not fit waits, out of the poll set, until another
// peer's bytes go out. Each piece comes out of the turn's budget and the
// user's budget for the second (local_sockets.hpp).
#pragma once

#include "daemon/sockets/local_sockets.hpp"
#include "daemon/sockets/socket_listener.hpp"

#include <deque>
#include <map>

namespace veskorind {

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
  [[nodiscard]] static std::optional<std::int64_t> charged_since(const peer &with);
  void take(accepted_connection &connection);
  void ready(int fd, std::uint32_t events);
  void read_request(int fd, peer &from);
  void start_answer(int fd, peer &to);
  void answer(int fd, peer &to);
  // Whether `bytes` more fit in what all peers may hold.
  [[nodiscard]] bool room_for(std::size_t bytes) const;
  void hold(peer &by, std::size_t bytes);
  void wait_for_room(int fd);
  void wake_waiting();
  // Whether the peer may have one more piece of its answer made now, from
  // the turn's budget and its user's; when not, it waits for it.
  [[nodiscard]] bool take_piece(int fd, peer &by);
  void wake_throttled(std::int64_t now);
  void close(int fd);

  socket_context &context_;
  const events_socket &members_;
  socket_listener listener_;
  std::map<int, peer> peers_;
  std::deque<int> waiting_; // for room, in the order they came
  // The pieces each user's peers had made in the second that began at
  // `since`, and the peers waiting for the next second.
  struct user_work {
    std::int64_t since = 0;
    std::size_t pieces = 0;
  };
  std::map<uid_t, user_work> work_;
  std::vector<int> throttled_;
};

} // namespace veskorind
