#include "daemon/sockets/status_socket.hpp"

#include "daemon/sockets/events_socket.hpp"
#include "daemon/sockets/status_report.hpp"

#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace veskorind {

namespace {

// Connections taken from the listener per wake-up.
constexpr int accepts_per_turn = 32;

} // namespace

struct status_socket::peer {
  peer_credentials credentials;
  std::string request;
  std::optional<status_request> asked;   // read, its answer not started for want of room
  std::unique_ptr<status_stream> answer; // once started
  std::string pending;                   // made, not yet sent
  std::size_t sent = 0;                  // of `pending`
  std::size_t held = 0;                  // counted in the bytes all peers hold
  bool waiting = false;                  // for room, out of the poll set
  std::int64_t waiting_since = 0;        // the connection, or the last progress
};

status_socket::status_socket(socket_context &context, const events_socket &members)
    : context_(context), members_(members),
      listener_(context.settings.runtime_dir + "/" + status_socket_name, SOCK_STREAM,
                context.settings.group) {
  context_.descriptors.add(listener_.fd(), EPOLLIN, [this](std::uint32_t) { accept(); });
  context_.limits.add_listener(listener_.fd());
}

status_socket::~status_socket() {
  while (!peers_.empty())
    close(peers_.begin()->first);
  context_.limits.remove_listener(listener_.fd());
  context_.descriptors.remove(listener_.fd());
}

void status_socket::accept() {
  for (int taken = 0; taken < accepts_per_turn; ++taken) {
    std::optional<accepted_connection> connection = context_.limits.accept(listener_);
    if (!connection)
      return;
    int fd = connection->fd;
    peer &added = peers_[fd];
    added.credentials = connection->peer;
    added.credentials.process = -1; // closed with `connection`
    added.waiting_since = context_.daemon.clock_now();
    context_.descriptors.add(fd, EPOLLIN | EPOLLRDHUP,
                             [this, fd](std::uint32_t events) { ready(fd, events); });
  }
}

void status_socket::ready(int fd, std::uint32_t events) {
  peer &with = peers_.at(fd);
  if ((events & EPOLLERR) != 0 || ((events & EPOLLHUP) != 0 && with.waiting)) {
    close(fd);
    return;
  }
  if (!with.answer && !with.asked && with.pending.empty()) {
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
  from.request.clear();
  from.request.shrink_to_fit();
  ++context_.counters.status_requests;
  from.waiting_since = context_.daemon.clock_now();
  try {
    if (newline == std::string::npos && !ended)
      throw std::invalid_argument(
          fmt::format("a status request is one line of at most {} bytes", largest_status_request));
    from.asked = parse_status_request(request);
  } catch (const std::invalid_argument &error) {
    ++context_.counters.status_bad_requests;
    from.pending = status_error(error.what());
    context_.descriptors.modify(fd, EPOLLOUT);
    answer(fd, from);
    return;
  }
  start_answer(fd, from);
}

// The head is made once it fits in what all peers may hold.
void status_socket::start_answer(int fd, peer &to) {
  if (!room_for(status_stream::largest_piece)) {
    wait_for_room(fd);
    return;
  }
  to.answer = std::make_unique<status_stream>(context_.daemon, context_.counters,
                                              members_.listeners(), *to.asked);
  to.asked.reset();
  context_.descriptors.modify(fd, EPOLLOUT);
  answer(fd, to);
}

void status_socket::answer(int fd, peer &to) {
  for (;;) {
    if (to.sent == to.pending.size()) {
      hold(to, 0);
      to.pending.clear();
      to.sent = 0;
      if (!to.answer) {
        close(fd); // all of it is out
        return;
      }
      if (!room_for(status_stream::largest_piece)) {
        wait_for_room(fd);
        return;
      }
      if (!to.answer->next(to.pending)) {
        close(fd);
        return;
      }
      hold(to, to.pending.size());
      continue;
    }
    std::size_t &left = context_.budget.answer_bytes;
    if (left == 0)
      return; // the next turn goes on
    std::size_t size = std::min(to.pending.size() - to.sent, left);
    ssize_t sent = ::send(fd, to.pending.data() + to.sent, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        close(fd);
      return;
    }
    to.sent += static_cast<std::size_t>(sent);
    left -= static_cast<std::size_t>(sent);
    to.waiting_since = context_.daemon.clock_now();
  }
}

bool status_socket::room_for(std::size_t bytes) const {
  std::size_t held = context_.status_bytes_held;
  return held == 0 || held + bytes <= context_.settings.status_bytes_in_all;
}

void status_socket::hold(peer &by, std::size_t bytes) {
  std::size_t &all = context_.status_bytes_held;
  bool freed = bytes < by.held;
  all = all - by.held + bytes;
  by.held = bytes;
  if (freed)
    wake_waiting();
}

void status_socket::wait_for_room(int fd) {
  peer &with = peers_.at(fd);
  if (with.waiting)
    return;
  with.waiting = true;
  context_.descriptors.modify(fd, 0);
  waiting_.push_back(fd);
}

// The peers that wait for room go on, in order, as long as room lasts.
void status_socket::wake_waiting() {
  while (!waiting_.empty() && room_for(status_stream::largest_piece)) {
    int fd = waiting_.front();
    waiting_.pop_front();
    auto found = peers_.find(fd);
    if (found == peers_.end() || !found->second.waiting)
      continue;
    found->second.waiting = false;
    found->second.waiting_since = context_.daemon.clock_now();
    context_.descriptors.modify(fd, EPOLLOUT);
    if (found->second.asked)
      start_answer(fd, found->second);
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
                                     with.answer || with.asked || !with.pending.empty()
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
  auto found = peers_.find(fd);
  if (found == peers_.end())
    return;
  uid_t uid = found->second.credentials.uid;
  std::size_t held = found->second.held;
  context_.descriptors.remove(fd);
  ::close(fd);
  peers_.erase(found);
  context_.status_bytes_held -= held;
  context_.limits.closed(uid);
  if (held != 0)
    wake_waiting();
}

} // namespace veskorind
