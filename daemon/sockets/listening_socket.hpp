// A listening Unix socket in the daemon's runtime directory, and the
// connections it accepts, with the peer's credentials as the system gives
// them at connect time.
//
// At start a socket file that no daemon answers on (left by one that was
// killed) is replaced; one that a running daemon answers on is not taken
// over. The file is removed when the listening socket closes.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace live {

// Who is on the other end of a connection.
struct peer_credentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class listening_socket {
public:
  // Listens on `path` with `type` (SOCK_SEQPACKET or SOCK_STREAM), the
  // file mode 0660, its group `group` unless that is none. Throws
  // std::runtime_error saying why it cannot.
  listening_socket(std::string path, int type, std::optional<gid_t> group);
  ~listening_socket();
  listening_socket(const listening_socket &) = delete;
  listening_socket &operator=(const listening_socket &) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string &path() const { return path_; }

  // The next waiting connection, non-blocking and closed on exec, with its
  // peer; -1 when none waits.
  [[nodiscard]] int accept(peer_credentials &peer) const;

private:
  std::string path_;
  int fd_ = -1;
};

// The id of the group named `name`; throws std::runtime_error when there
// is none.
[[nodiscard]] gid_t group_id(const std::string &name);

} // namespace live
