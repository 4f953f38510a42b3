#include "daemon/sockets/status_socket.hpp"

#include "daemon/sockets/events_socket.hpp"
#include "daemon/sockets/status_report.hpp"

#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace live {

struct status_socket::peer {
  peer_credentials credentials;
  std::string request;
  std::unique_ptr<status_stream> answer; // once the request is read
  std::string pending;                   // made, not yet sent
  std::size_t sent = 0;                  // of `pending`
  std::int64_t waiting_since = 0;        // the connection, or the last progress
};

status_socket::status_socket(socket_context &context, const events_socket &members)
    : context_(context), members_(members),
      listener_(context.settings.runtime_dir + "/" + status_socket_name, SOCK_STREAM,
                context.settings.group) {
  context_.events.add(listener_.fd(), EPOLLIN, [this](std::uint32_t) { accept(); });
}

status_socket::~status_socket() {
  while (!peers_.empty())
    close(peers_.begin()->first);
  context_.events.remove(listener_.fd());
}

void status_socket::accept() {
  peer_credentials credentials;
  for (int fd; (fd = listener_.accept(credentials)) >= 0;) {
    peer &added = peers_[fd];
    added.credentials = credentials;
    added.waiting_since = context_.daemon.clock_now();
    context_.events.add(fd, EPOLLIN | EPOLLRDHUP,
                        [this, fd](std::uint32_t events) { ready(fd, events); });
  }
}

void status_socket::ready(int fd, std::uint32_t events) {
  peer &with = peers_.at(fd);
  if ((events & EPOLLERR) != 0) {
    close(fd);
    return;
  }
  if (!with.answer) {
    read_request(fd, with);
    return;
  }
  if ((events & EPOLLOUT) != 0)
    answer(fd, with);
}

void status_socket::read_request(int fd, peer &from) {
  std::array<char, 1024> buffer{};
  bool ended = false;
  for (;;) {
    ssize_t length = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (length == 0) {
      ended = true;
      break;
    }
    if (length < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close(fd);
        return;
      }
      break;
    }
    from.request.append(buffer.data(), static_cast<std::size_t>(length));
    if (from.request.find('\n') != std::string::npos ||
        from.request.size() >= largest_status_request)
      break;
  }
  std::size_t newline = from.request.find('\n');
  if (newline == std::string::npos && !(ended && !from.request.empty())) {
    if (ended) {
      close(fd);
      return;
    }
    if (from.request.size() < largest_status_request)
      return; // more to come
  }
  std::string request = from.request.substr(0, std::min(newline, largest_status_request));
  ++context_.counters.status_requests;
  try {
    if (newline == std::string::npos && !ended)
      throw std::invalid_argument(
          fmt::format("a status request is one line of at most {} bytes", largest_status_request));
    from.answer = std::make_unique<status_stream>(
        context_.daemon, context_.counters, members_.listeners(), parse_status_request(request));
  } catch (const std::invalid_argument &error) {
    ++context_.counters.status_bad_requests;
    from.answer.reset();
    from.pending = status_error(error.what());
  }
  from.waiting_since = context_.daemon.clock_now();
  context_.events.modify(fd, EPOLLOUT);
  answer(fd, from);
}

void status_socket::answer(int fd, peer &to) {
  for (;;) {
    if (to.sent == to.pending.size()) {
      to.pending.clear();
      to.sent = 0;
      if (!to.answer || !to.answer->next(to.pending)) {
        close(fd); // all of it is out
        return;
      }
    }
    ssize_t sent = ::send(fd, to.pending.data() + to.sent, to.pending.size() - to.sent,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        close(fd);
      return;
    }
    to.sent += static_cast<std::size_t>(sent);
    to.waiting_since = context_.daemon.clock_now();
  }
}

void status_socket::tend() {
  std::int64_t now = context_.daemon.clock_now();
  std::vector<int> late;
  for (const auto &[fd, with] : peers_)
    if (now - with.waiting_since >= context_.settings.request_timeout)
      late.push_back(fd);
  for (int fd : late) {
    ++context_.counters.status_timed_out;
    const peer &with = peers_.at(fd);
    context_.log.warning(fmt::format("status: pid {} (uid {}) dropped: it {} for {} s",
                                     with.credentials.pid, with.credentials.uid,
                                     with.answer || !with.pending.empty()
                                         ? "read nothing of its answer"
                                         : "sent no whole request",
                                     context_.settings.request_timeout / second_in_nanoseconds));
    close(fd);
  }
}

std::optional<std::int64_t> status_socket::next_deadline() const {
  std::optional<std::int64_t> first;
  for (const auto &[fd, with] : peers_) {
    std::int64_t due = with.waiting_since + context_.settings.request_timeout;
    first = first ? std::min(*first, due) : due;
  }
  return first;
}

void status_socket::close(int fd) {
  context_.events.remove(fd);
  ::close(fd);
  peers_.erase(fd);
}

} // namespace live
