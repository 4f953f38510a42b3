#include "daemon/sockets/metrics_file.hpp"

#include "daemon/sockets/status_report.hpp"

#include "report/list_names.hpp"
#include "report/metrics_text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace veskorind {

namespace {

// The status answer's lines, with each list's counts in place of its
// entries.
std::vector<nlohmann::ordered_json> status_lines(filter_daemon &daemon,
                                                 const local_sockets &sockets) {
  status_request request;
  request.query.entries = false;
  status_stream answer(daemon, sockets.counters(), sockets.listeners(), request);
  std::string text;
  while (answer.next(text)) {
  }
  std::vector<nlohmann::ordered_json> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(nlohmann::ordered_json::parse(text.substr(start, end - start)));
  return lines;
}

bool write_all(int fd, const std::string &text) {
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

metrics_file::metrics_file(std::string path, filter_daemon &daemon, const local_sockets &sockets,
                           logger &log)
    : path_(std::move(path)), daemon_(daemon), sockets_(sockets), log_(log),
      fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0)
    throw std::runtime_error(fmt::format("eventfd: {}", std::strerror(errno)));
  due_ = daemon_.clock_now();
}

metrics_file::~metrics_file() {
  ::close(fd_);
}

void metrics_file::tend() {
  std::int64_t now = daemon_.clock_now();
  if (now < *due_)
    return;
  (void)write();
  due_ = now + metrics_interval;
}

bool metrics_file::write() {
  std::string text = prometheus_text(status_lines(daemon_, sockets_), list_names{});
  std::string made = fmt::format("{}.{}.tmp", path_, ::getpid());
  // A file of its own, made afresh: never one that a link put in its place.
  (void)::unlink(made.c_str());
  int error = 0;
  bool written = false;
  if (int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      fd < 0) {
    error = errno;
  } else {
    written = write_all(fd, text);
    if (!written)
      error = errno;
    if (::close(fd) != 0 && written) {
      written = false;
      error = errno;
    }
  }
  if (written && std::rename(made.c_str(), path_.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    (void)std::remove(made.c_str());
    if (!failing_)
      log_.warning(fmt::format("metrics: {} cannot be written: {}", path_,
                               error != 0 ? std::strerror(error) : "write failed"));
    failing_ = true;
    return false;
  }
  if (failing_)
    log_.info(fmt::format("metrics: {} written again", path_));
  failing_ = false;
  return true;
}

} // namespace veskorind
