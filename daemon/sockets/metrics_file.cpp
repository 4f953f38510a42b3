#include "daemon/sockets/metrics_file.hpp"

#include "daemon/sockets/status_report.hpp"

#include "report/list_names.hpp"
#include "report/metrics_text.hpp"

#include <fmt/format.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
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
  // Splits at newlines, which JSON escapes inside strings: in {"a":1} and {"b":2}, each with its
  // newline, end is 7, then start is 8 and end is 15.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(nlohmann::ordered_json::parse(text.substr(start, end - start)));
  return lines;
}

} // namespace

metrics_file::metrics_file(std::string path, filter_daemon &daemon, const local_sockets &sockets,
                           logger &log)
    : path_(std::move(path)), file_(path_), daemon_(daemon), sockets_(sockets), log_(log),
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
  // Counted from this turn, not from the old deadline: due at 10 s but run at 13 s, the next is at
  // 23 s. A failed write waits the full interval too.
  due_ = now + metrics_interval;
}

bool metrics_file::write() {
  std::string text = prometheus_text(status_lines(daemon_, sockets_), list_names{});
  if (std::string problem = file_.replace(text); !problem.empty()) {
    if (!failing_)
      log_.warning(fmt::format("metrics: {} cannot be written: {}", path_, problem));
    failing_ = true;
    return false;
  }
  if (failing_)
    log_.info(fmt::format("metrics: {} written again", path_));
  failing_ = false;
  return true;
}

} // namespace veskorind
