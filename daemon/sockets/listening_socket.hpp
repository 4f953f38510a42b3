// A listening Unix socket in the daemon's runtime directory, and the
// connections it accepts, with the peer's credentials as the system gives
// them at connect time and a descriptor of the process that connected.
//
// At start a socket file that no daemon answers on (left by one that was
// killed) is replaced; one that a running daemon answers on is not taken
// over. The socket is bound in a private directory of its own, given its
// mode and group there, and renamed into place already listening, so that
// no call acts on a path that another user could have swapped. The file is
// removed when the listening socket closes.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace veskorind {

// Who is on the other end of a connection.
struct peer_credentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // A descriptor of the process that connected (a pidfd), open while the
  // connection is being accepted; -1 when the system gives none.
  int process = -1;
};

// A connection just accepted; the peer's process descriptor closes with it.
struct accepted_connection {
  accepted_connection() = default;
  accepted_connection(accepted_connection &&other) noexcept;
  accepted_connection &operator=(accepted_connection &&) = delete;
  ~accepted_connection();

  int fd = -1; // the connection, the caller's to keep or close
  peer_credentials peer;
};

// Why accept() gave no connection.
enum class accept_outcome { accepted, none_waiting, out_of_descriptors };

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
  // peer. A connection whose peer cannot be told is closed and skipped.
  [[nodiscard]] accept_outcome accept(accepted_connection &into) const;

private:
  std::string path_;
  int fd_ = -1;
};

// The id of the group named `name`; throws std::runtime_error when there
// is none.
[[nodiscard]] gid_t group_id(const std::string &name);

} // namespace veskorind
