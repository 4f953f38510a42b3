#include "daemon/sockets/listening_socket.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace veskorind {

namespace {

constexpr mode_t socket_mode = 0660;
constexpr int backlog = 64;
// The socket option that gives a descriptor of the peer's process, taken
// when it connected (newer kernels; older ones refuse it).
constexpr int peer_pidfd_option = 77;

// Ticks of the system's clock since boot, as /proc counts process starts.
std::optional<std::uint64_t> boot_ticks_now() {
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
    return std::nullopt;
  auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * ticks +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1'000'000'000;
}

// When process `pid` started, in ticks since boot (the 22nd field of
// /proc/PID/stat, counted after the command's closing parenthesis).
std::optional<std::uint64_t> start_ticks_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field))
      return std::nullopt;
  return std::stoull(field);
}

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

// Binds `fd` to `name` in a fresh directory of this process's own beside
// `path`, gives the file its group and mode there, listens, and renames it
// to `path`. Returns "" or why not.
std::string bind_in_private(int fd, const std::string &path, std::optional<gid_t> group) {
  std::string parent = path.substr(0, path.rfind('/') + 1);
  std::string name = path.substr(parent.size());
  std::string private_dir = parent + ".bind-XXXXXX";
  if (::mkdtemp(private_dir.data()) == nullptr)
    return fmt::format("{} cannot be made: a directory beside it: {}", path, std::strerror(errno));
  std::string made = private_dir + "/" + name;
  std::string problem;
  sockaddr_un address = address_of(made);
  // The file is made with no access for others, whatever the umask.
  mode_t previous = ::umask(0777 & ~socket_mode);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  int error = errno;
  ::umask(previous);
  int dir = ::open(private_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (bound != 0)
    problem = fmt::format("{} cannot be made: {}", path, std::strerror(error));
  else if (dir < 0)
    problem = fmt::format("{} cannot be made: {}", path, std::strerror(errno));
  else if (group &&
           ::fchownat(dir, name.c_str(), static_cast<uid_t>(-1), *group, AT_SYMLINK_NOFOLLOW) != 0)
    problem = fmt::format("{} cannot be given to group {}: {}", path, *group, std::strerror(errno));
  else if (::listen(fd, backlog) != 0)
    problem = fmt::format("{}: listen: {}", path, std::strerror(errno));
  else if (::rename(made.c_str(), path.c_str()) != 0)
    problem = fmt::format("{} cannot be put in place: {}", path, std::strerror(errno));
  if (!problem.empty() && bound == 0 && dir >= 0)
    ::unlinkat(dir, name.c_str(), 0);
  if (dir >= 0)
    ::close(dir);
  ::rmdir(private_dir.c_str());
  return problem;
}

// A descriptor of the process that connected: the one the system took at
// connect time when it gives it; else one opened now, trusted only when
// that process started before the connection was accepted (a process
// that started later cannot be the one that connected).
int process_of(int connection, pid_t pid) {
  int process = -1;
  socklen_t size = sizeof process;
  if (::getsockopt(connection, SOL_SOCKET, peer_pidfd_option, &process, &size) == 0)
    return process;
  if (errno != ENOPROTOOPT || pid <= 0)
    return -1;
  std::optional<std::uint64_t> accepted = boot_ticks_now();
  process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0)
    return -1;
  std::optional<std::uint64_t> started = start_ticks_of(pid);
  if (!accepted || !started || *started > *accepted) {
    ::close(process);
    return -1;
  }
  return process;
}

} // namespace

accepted_connection::accepted_connection(accepted_connection &&other) noexcept
    : fd(other.fd), peer(other.peer) {
  other.fd = -1;
  other.peer.process = -1;
}

accepted_connection::~accepted_connection() {
  if (peer.process >= 0)
    ::close(peer.process);
}

listening_socket::listening_socket(std::string path, int type, std::optional<gid_t> group)
    : path_(std::move(path)) {
  sockaddr_un address = address_of(path_);
  claim(path_, address, type);
  fd_ = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    throw std::runtime_error(fmt::format("{}: socket: {}", path_, std::strerror(errno)));
  if (std::string problem = bind_in_private(fd_, path_, group); !problem.empty()) {
    ::close(fd_);
    throw std::runtime_error(problem);
  }
}

listening_socket::~listening_socket() {
  ::unlink(path_.c_str());
  ::close(fd_);
}

accept_outcome listening_socket::accept(accepted_connection &into) const {
  for (;;) {
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        return accept_outcome::out_of_descriptors;
      if (errno == ECONNABORTED || errno == EINTR)
        continue;
      return accept_outcome::none_waiting;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      ::close(connection); // a peer that cannot be told is not served
      continue;
    }
    if (into.peer.process >= 0)
      ::close(into.peer.process);
    into.fd = connection;
    into.peer = peer_credentials{.pid = credentials.pid,
                                 .uid = credentials.uid,
                                 .gid = credentials.gid,
                                 .process = process_of(connection, credentials.pid)};
    return accept_outcome::accepted;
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

} // namespace veskorind
