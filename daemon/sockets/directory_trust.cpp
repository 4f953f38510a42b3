#include "daemon/sockets/directory_trust.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veskorind {

std::string directory_problem(int dir, const std::string &what, const std::string &replaced) {
  struct stat status {};
  if (::fstat(dir, &status) != 0)
    return fmt::format("{} cannot be looked at: {}", what, std::strerror(errno));
  if (status.st_uid != ::geteuid())
    return fmt::format("{} is owned by uid {}, not by the daemon's user (uid {}): refused, since "
                       "its owner could put {}",
                       what, status.st_uid, ::geteuid(), replaced);
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("{} is writable by {} (mode {:04o}): refused, since they could put {}", what,
                       (status.st_mode & S_IWOTH) != 0 ? "everyone" : "its group",
                       status.st_mode & 07777, replaced);
  return "";
}

} // namespace veskorind
