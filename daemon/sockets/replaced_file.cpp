#include "daemon/sockets/replaced_file.hpp"

#include "daemon/sockets/directory_trust.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace veskorind {

namespace {

bool write_all(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

replaced_file::replaced_file(std::string path) {
  std::filesystem::path whole(path);
  name_ = whole.filename().string();
  directory_ = whole.has_parent_path() ? whole.parent_path().string() : ".";
}

replaced_file::~replaced_file() {
  if (dir_ >= 0)
    ::close(dir_);
}

std::string replaced_file::replace(std::string_view text) {
  if (name_.empty() || name_ == "." || name_ == "..")
    return "the path names a directory, not a file";
  if (dir_ < 0)
    if (std::string problem = open_directory(); !problem.empty())
      return problem;
  return write_and_rename(text);
}

std::string replaced_file::open_directory() {
  int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    int error = errno;
    struct stat status {};
    if (::lstat(directory_.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
      return fmt::format("the directory {} is a symbolic link: refused, since whoever may change "
                         "the link could send the file elsewhere; name the directory itself",
                         directory_);
    return fmt::format("the directory {} cannot be opened as a directory: {}", directory_,
                       std::strerror(error));
  }
  std::string problem = directory_problem(dir, fmt::format("the directory {}", directory_),
                                          "a link in place of the file");
  if (!problem.empty()) {
    ::close(dir);
    return problem;
  }
  dir_ = dir;
  return "";
}

std::string replaced_file::write_and_rename(std::string_view text) {
  std::string made = fmt::format("{}.{}.tmp", name_, ::getpid());
  // A file of its own, made afresh: never one that a link put in its place.
  (void)::unlinkat(dir_, made.c_str(), 0);
  int fd = ::openat(dir_, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return std::strerror(errno);
  int error = 0;
  if (!write_all(fd, text))
    error = errno != 0 ? errno : EIO;
  if (::close(fd) != 0 && error == 0)
    error = errno;
  if (error == 0 && ::renameat(dir_, made.c_str(), dir_, name_.c_str()) != 0)
    error = errno;
  if (error == 0)
    return "";
  (void)::unlinkat(dir_, made.c_str(), 0);
  return std::strerror(error);
}

} // namespace veskorind
