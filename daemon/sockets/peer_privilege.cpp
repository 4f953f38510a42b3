#include "daemon/sockets/peer_privilege.hpp"

#include "frontend/runtime_sockets.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace veskorind {

namespace {

// A descriptor of a process's user namespace, from its process descriptor
// (newer kernels).
constexpr unsigned long process_user_namespace = _IO(0xFF, 9);

// A descriptor closed when it goes out of scope.
class owned {
public:
  explicit owned(int fd) : fd_(fd) {}
  ~owned() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  owned(const owned &) = delete;
  owned &operator=(const owned &) = delete;
  owned(owned &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  owned &operator=(owned &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }

private:
  int fd_;
};

std::string text_of(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Which namespace a descriptor names.
std::optional<std::pair<dev_t, ino_t>> identity(int ns) {
  struct stat status {};
  if (ns < 0 || ::fstat(ns, &status) != 0)
    return std::nullopt;
  return std::pair(status.st_dev, status.st_ino);
}

// The user namespace of the process, or -1 when this process may not look
// at it (another user's process, or one that holds more than the daemon).
owned user_namespace_of(int process, pid_t pid) {
  int ns = ::ioctl(process, process_user_namespace, 0);
  if (ns >= 0 || errno == EACCES || errno == EPERM || errno == ESRCH)
    return owned(ns);
  return owned(::open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
}

// The kernel's rule, from the daemon's namespace up to the first ancestor:
// the peer's own namespace counts its effective set; the parent of a
// namespace on the way counts its owner.
bool capable_over_ours(int peer_ns, uid_t peer_uid, bool effective_net_admin) {
  std::optional<std::pair<dev_t, ino_t>> peer = identity(peer_ns);
  owned at(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
  for (int depth = 0; peer && depth < 64; ++depth) {
    std::optional<std::pair<dev_t, ino_t>> here = identity(at.get());
    if (!here)
      return false;
    if (*here == *peer)
      return effective_net_admin;
    owned parent(::ioctl(at.get(), NS_GET_PARENT));
    if (parent.get() < 0)
      return false; // the first namespace, or one above what this process sees
    uid_t owner = 0;
    if (identity(parent.get()) == peer && ::ioctl(at.get(), NS_GET_OWNER_UID, &owner) == 0 &&
        owner == peer_uid)
      return true;
    at = std::move(parent);
  }
  return false;
}

} // namespace

pid_t live_pid_of(int process) {
  std::istringstream fdinfo(text_of("/proc/self/fdinfo/" + std::to_string(process)));
  for (std::string line; std::getline(fdinfo, line);)
    if (line.rfind("Pid:", 0) == 0)
      return static_cast<pid_t>(std::strtol(line.c_str() + 4, nullptr, 10));
  return -1;
}

bool peer_holds_net_admin(const peer_credentials &peer) {
  if (peer.process < 0)
    return false;
  pid_t pid = live_pid_of(peer.process);
  if (pid <= 0)
    return false;
  std::string proc = "/proc/" + std::to_string(pid);
  std::optional<std::uint64_t> caps = effective_caps_of(text_of(proc + "/status"));
  bool effective = caps && (*caps >> CAP_NET_ADMIN & 1u) != 0;
  bool capable = false;
  if (owned ns = user_namespace_of(peer.process, pid); ns.get() >= 0)
    capable = capable_over_ours(ns.get(), peer.uid, effective);
  else
    // The namespace is not this process's to look at: a process whose
    // identity maps are this namespace's own is taken to live in it.
    capable = effective && text_of(proc + "/uid_map") == text_of("/proc/self/uid_map") &&
              text_of(proc + "/gid_map") == text_of("/proc/self/gid_map");
  // Read under the number: trusted only if that number is still this process.
  return capable && live_pid_of(peer.process) == pid;
}

} // namespace veskorind
