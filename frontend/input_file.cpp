/*
 * Reads a file or standard input to its end, block by block, into one string. The overload that
 * takes `errors` calls the throwing one and turns its exception into a stored message and an empty
 * optional, so an empty input, which gives an empty string, stays distinct from a failed one.
 */
#include "frontend/input_file.hpp"

#include "frontend/input_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Closes the descriptor it holds, unless that is standard input.
class descriptor {
public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    // This also passes over the negative value that a failed open() leaves.
    if (fd_ > STDIN_FILENO)
      ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  [[nodiscard]] int get() const { return fd_; }

private:
  int fd_;
};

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
