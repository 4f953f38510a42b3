#include "daemon/privilege.hpp"

#include "daemon/sockets/directory_trust.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veskorind {

namespace {

constexpr mode_t runtime_dir_mode = 0750;

// The effective capability set of this process, or an error number.
bool has_effective(unsigned capability, int &error) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) {
    error = errno;
    return false;
  }
  // Tells a capability that is merely absent (false, error 0) from a failed capget (false, error
  // set); missing_capability() words its message by this.
  error = 0;
  // The set is split into 32-bit words: CAP_NET_ADMIN, 12, is bit 12 of word 0.
  return (data[capability / 32].effective >> (capability % 32) & 1u) != 0;
}

// Gives the runtime directory, open as `dir`, its group and mode, and
// checks that the daemon may write in it; "" when it may.
std::string settle_runtime_dir(int dir, const std::string &path, std::optional<gid_t> group,
                               bool made) {
  if (group && ::fchown(dir, static_cast<uid_t>(-1), *group) != 0)
    return fmt::format("the runtime directory {} cannot be given to group {}: {}", path, *group,
                       std::strerror(errno));
  if ((group || made) && ::fchmod(dir, runtime_dir_mode) != 0)
    return fmt::format("the runtime directory {}: chmod: {}", path, std::strerror(errno));
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return fmt::format("the runtime directory {} is not writable: {}", path, std::strerror(errno));
  return "";
}

} // namespace

std::string missing_capability() {
  int error = 0;
  if (has_effective(CAP_NET_ADMIN, error))
    return "";
  if (error != 0)
    return fmt::format("cannot read this process's capabilities: {}", std::strerror(error));
  return fmt::format("binding the kernel's packet queue needs the capability CAP_NET_ADMIN, which "
                     "this process (uid {}) does not hold: run veskorind as root or grant it "
                     "CAP_NET_ADMIN",
                     ::geteuid());
}

std::string prepare_runtime_dir(const std::string &path, std::optional<gid_t> group) {
  bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST)
    return fmt::format("the runtime directory {} cannot be created: {}", path,
                       std::strerror(errno));
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0)
    return fmt::format("the runtime directory {} cannot be opened as a directory: {}", path,
                       std::strerror(errno));
  std::string problem = directory_problem(dir, fmt::format("the runtime directory {}", path),
                                          "other files in place of the sockets");
  if (problem.empty())
    problem = settle_runtime_dir(dir, path, group, made);
  ::close(dir);
  return problem;
}

} // namespace veskorind
