#include "daemon/privilege.hpp"

#include <fmt/format.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace live {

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
  error = 0;
  return (data[capability / 32].effective >> (capability % 32) & 1u) != 0;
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

std::string prepare_runtime_dir(const std::string &path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno != ENOENT)
      return fmt::format("the runtime directory {} cannot be looked at: {}", path,
                         std::strerror(errno));
    if (::mkdir(path.c_str(), runtime_dir_mode) != 0 ||
        ::chmod(path.c_str(), runtime_dir_mode) != 0)
      return fmt::format("the runtime directory {} cannot be created: {}", path,
                         std::strerror(errno));
    return "";
  }
  if (!S_ISDIR(status.st_mode))
    return fmt::format("the runtime directory {} is not a directory", path);
  if (::access(path.c_str(), W_OK | X_OK) != 0)
    return fmt::format("the runtime directory {} is not writable: {}", path, std::strerror(errno));
  return "";
}

} // namespace live
