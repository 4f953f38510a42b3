#include "frontend/input_file.hpp"

#include "frontend/input_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Closes the descriptor it holds, unless that is standard input.
class descriptor {
public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ > STDIN_FILENO)
      ::close(fd_);
  }
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  void release() { fd_ = -1; }

private:
  int fd_;
};

// What a file that is not a regular one is, for the message.
const char *kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
  case S_IFDIR:
    return "a directory";
  case S_IFIFO:
    return "a FIFO";
  case S_IFCHR:
    return "a character device";
  case S_IFBLK:
    return "a block device";
  case S_IFSOCK:
    return "a socket";
  default:
    return "not a file";
  }
}

// "64 MiB", "64 GiB": a cap as a person reads it.
std::string size_text(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1} << 30) == 0)
    return fmt::format("{} GiB", bytes >> 30);
  if (bytes % (std::uint64_t{1} << 20) == 0)
    return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

input_error too_large(const std::string &path, const input_rule &rule) {
  return input_error(fmt::format("{}: is larger than {}, the most {} may hold", input_name(path),
                                 size_text(rule.cap), rule.what));
}

// Fails unless `fd`, opened as `path`, is a regular file within the cap;
// what it says is `rule`'s.
void check_regular(int fd, const std::string &path, const input_rule &rule) {
  struct stat status {};
  if (::fstat(fd, &status) != 0)
    throw input_error(fmt::format("{}: cannot be opened: {}", path, std::strerror(errno)));
  if (!S_ISREG(status.st_mode))
    throw input_error(fmt::format("{}: is {}, not a regular file", path, kind_of(status.st_mode)));
  if (static_cast<std::uint64_t>(status.st_size) > rule.cap)
    throw too_large(path, rule);
}

} // namespace

std::string input_name(const std::string &path) {
  return path == "-" ? "stdin" : path;
}

std::string read_input(const std::string &path) {
  descriptor in(path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0)
    throw input_error(fmt::format("{}: cannot be opened: {}", path, std::strerror(errno)));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(in.get(), buffer, sizeof(buffer));
    if (got == 0)
      return bytes;
    // A signal came before any byte was read, so trying again loses nothing.
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      throw input_error(fmt::format("{}: cannot read: {}", input_name(path), std::strerror(errno)));
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> read_input(const std::string &path, diagnostics &errors) {
  try {
    return read_input(path);
  } catch (const input_error &error) {
    errors.push_back(error.what());
    return std::nullopt;
  }
}

int open_regular_input(const std::string &path, const input_rule &rule) {
  if (path == "-") {
    if (!rule.standard_input)
      throw input_error(fmt::format("-: standard input cannot be {} here; give a file", rule.what));
    return STDIN_FILENO;
  }
  // O_NONBLOCK: a FIFO with no writer is opened at once, and then refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    throw input_error(fmt::format("{}: cannot be opened: {}", path, std::strerror(errno)));
  descriptor opened(fd);
  check_regular(fd, path, rule);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    throw input_error(fmt::format("{}: cannot be opened: {}", path, std::strerror(errno)));
  opened.release();
  return fd;
}

std::string read_regular_input(const std::string &path, const input_rule &rule) {
  descriptor in(open_regular_input(path, rule));
  std::string bytes;
  struct stat status {};
  if (path != "-" && ::fstat(in.get(), &status) == 0)
    bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(in.get(), buffer, sizeof(buffer));
    if (got == 0)
      return bytes;
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      throw input_error(fmt::format("{}: cannot read: {}", input_name(path), std::strerror(errno)));
    if (bytes.size() + static_cast<std::uint64_t>(got) > rule.cap)
      throw too_large(path, rule);
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> read_regular_input(const std::string &path, const input_rule &rule,
                                              diagnostics &errors) {
  try {
    return read_regular_input(path, rule);
  } catch (const input_error &error) {
    errors.push_back(error.what());
    return std::nullopt;
  }
}
