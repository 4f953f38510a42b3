#include "daemon/sockets/listening_socket.hpp"

#include <fmt/format.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace live {

namespace {

constexpr mode_t socket_mode = 0660;
constexpr int backlog = 64;

sockaddr_un address_of(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    throw std::runtime_error(
        fmt::format("{}: the path is longer than a socket's path may be ({} bytes)", path,
                    sizeof address.sun_path - 1));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether a process answers on the socket file at `path`; one whose
// backlog is full (the connection would have to wait) answers too.
bool answered(const sockaddr_un &address, int type) {
  int probe = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0)
    return false;
  bool connected =
      ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
      errno == EAGAIN;
  ::close(probe);
  return connected;
}

// Clears the way for a new socket file: nothing there, or a socket file
// that nobody answers on, which is removed.
void claim(const std::string &path, const sockaddr_un &address, int type) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT)
      return;
    throw std::runtime_error(fmt::format("{} cannot be looked at: {}", path, std::strerror(errno)));
  }
  if (!S_ISSOCK(status.st_mode))
    throw std::runtime_error(fmt::format("{} exists and is not a socket: not replaced", path));
  if (answered(address, type))
    throw std::runtime_error(fmt::format(
        "{} is held by a running daemon: stop it first, or give this one another --runtime-dir",
        path));
  if (::unlink(path.c_str()) != 0)
    throw std::runtime_error(
        fmt::format("{}: the stale socket file cannot be removed: {}", path, std::strerror(errno)));
}

} // namespace

listening_socket::listening_socket(std::string path, int type, std::optional<gid_t> group)
    : path_(std::move(path)) {
  sockaddr_un address = address_of(path_);
  claim(path_, address, type);
  fd_ = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    throw std::runtime_error(fmt::format("{}: socket: {}", path_, std::strerror(errno)));
  // The file is made with no access for others, whatever the umask, and
  // opened to the group before anyone may connect.
  mode_t previous = ::umask(0177);
  int bound = ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  int error = errno;
  ::umask(previous);
  std::string problem;
  if (bound != 0)
    problem = fmt::format("{} cannot be made: {}", path_, std::strerror(error));
  else if (group && ::chown(path_.c_str(), static_cast<uid_t>(-1), *group) != 0)
    problem =
        fmt::format("{} cannot be given to group {}: {}", path_, *group, std::strerror(errno));
  else if (::chmod(path_.c_str(), socket_mode) != 0)
    problem = fmt::format("{}: chmod: {}", path_, std::strerror(errno));
  else if (::listen(fd_, backlog) != 0)
    problem = fmt::format("{}: listen: {}", path_, std::strerror(errno));
  if (!problem.empty()) {
    if (bound == 0)
      ::unlink(path_.c_str());
    ::close(fd_);
    throw std::runtime_error(problem);
  }
}

listening_socket::~listening_socket() {
  ::unlink(path_.c_str());
  ::close(fd_);
}

int listening_socket::accept(peer_credentials &peer) const {
  for (;;) {
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0)
      return -1;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      ::close(connection); // a peer that cannot be told is not served
      continue;
    }
    peer = peer_credentials{.pid = credentials.pid, .uid = credentials.uid, .gid = credentials.gid};
    return connection;
  }
}

gid_t group_id(const std::string &name) {
  std::vector<char> buffer(16384);
  group entry{};
  group *found = nullptr;
  int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr)
    throw std::runtime_error(error != 0 ? fmt::format("--group {}: {}", name, std::strerror(error))
                                        : fmt::format("--group {}: there is no such group", name));
  return found->gr_gid;
}

} // namespace live
