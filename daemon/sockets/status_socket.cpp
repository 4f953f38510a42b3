#include "daemon/sockets/status_socket.hpp"

#include "daemon/sockets/events_socket.hpp"
#include "daemon/sockets/status_report.hpp"

#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace veskorind {

struct status_socket::peer {
  peer_credentials credentials;
  std::string request;
  std::optional<status_request> asked;   // read, its answer not started for want of room
  std::unique_ptr<status_stream> answer; // once started
  std::string pending;                   // made, not yet sent
  std::size_t sent = 0;                  // of `pending`
  std::size_t held = 0;                  // counted in the bytes all peers hold
  bool waiting = false;                  // for room, out of the poll set
  bool throttled = false;                // for its user's next second, likewise
  std::int64_t waiting_since = 0;        // for the request: since the connection
  // Since when the peer's socket has been full, its answer waiting for
  // the peer to read: the only time a peer is charged for once it asked.
  std::optional<std::int64_t> full_since;

  [[nodiscard]] bool asked_already() const { return answer || asked || !pending.empty(); }
};

namespace {

// Whether the socket is ready for `events` now: bytes of the request wait
// to be read, or the peer has read some of its answer.
bool ready_now(int fd, short events) {
  pollfd state{.fd = fd, .events = events, .revents = 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & events) != 0;
}

} // namespace

status_socket::status_socket(socket_context &context, const events_socket &members)
    : context_(context), members_(members),
      listener_(context, status_socket_name, SOCK_STREAM,
                [this](accepted_connection &connection) { take(connection); }) {}

status_socket::~status_socket() {
  while (!peers_.empty())
    close(peers_.begin()->first);
}

void status_socket::take(accepted_connection &connection) {
  int fd = connection.fd;
  peer &added = peers_[fd];
  added.credentials = connection.peer;
  added.credentials.process = -1; // closed with `connection`
  added.waiting_since = context_.daemon.clock_now();
  context_.descriptors.add(fd, EPOLLIN | EPOLLRDHUP,
                           [this, fd](std::uint32_t events) { ready(fd, events); });
}

void status_socket::ready(int fd, std::uint32_t events) {
  peer &with = peers_.at(fd);
  if ((events & EPOLLERR) != 0 || ((events & EPOLLHUP) != 0 && (with.waiting || with.throttled))) {
    close(fd);
    return;
  }
  if (!with.answer && !with.asked && with.pending.empty()) {
    read_request(fd, with);
    return;
  }
  if ((events & EPOLLOUT) == 0)
    return;
  if (with.asked)
    start_answer(fd, with); // it waited for the turn's budget
  else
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
  if (!take_piece(fd, to)) {
    if (!to.throttled)
      context_.descriptors.modify(fd, EPOLLOUT); // the next turn starts it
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
      if (!take_piece(fd, to))
        return;
      if (!to.answer->next(to.pending)) {
        close(fd);
        return;
      }
      hold(to, to.pending.size());
      continue;
    }
    std::size_t &left = context_.budget.answer_bytes;
    if (left == 0) {
      // The next turn goes on; the socket may be full already, though no
      // send has said so yet.
      if (!to.full_since && !ready_now(fd, POLLOUT))
        to.full_since = context_.daemon.clock_now();
      return;
    }
    std::size_t size = std::min(to.pending.size() - to.sent, left);
    ssize_t sent = ::send(fd, to.pending.data() + to.sent, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!to.full_since)
          to.full_since = context_.daemon.clock_now();
      } else if (errno != EINTR) {
        close(fd);
      }
      return;
    }
    to.sent += static_cast<std::size_t>(sent);
    left -= static_cast<std::size_t>(sent);
    to.full_since.reset();
  }
}

bool status_socket::room_for(std::size_t bytes) const {
  std::size_t held = context_.status_bytes_held;
  // With nothing held a piece is always allowed, so a limit below one piece cannot stall everyone.
  // Otherwise, with a limit of 100000 and a piece of 65536, 34464 bytes held still leave room and
  // 34465 do not.
  return held == 0 || held + bytes <= context_.settings.status_bytes_in_all;
}

void status_socket::hold(peer &by, std::size_t bytes) {
  std::size_t &all = context_.status_bytes_held;
  bool freed = bytes < by.held;
  // The total already includes by.held, so subtracting first cannot wrap below zero.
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
  // A socket that can be written to would otherwise wake the loop again and again while there is
  // no room.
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
    context_.descriptors.modify(fd, EPOLLOUT);
    if (found->second.asked)
      start_answer(fd, found->second);
  }
}

// A peer is charged for the time until its whole request came, and then
// only for the time its socket stayed full: an answer that waits for the
// turn's budget, for room or for the loop itself costs the peer nothing.
std::optional<std::int64_t> status_socket::charged_since(const peer &with) {
  if (!with.asked_already())
    return with.waiting_since;
  return with.full_since;
}

bool status_socket::take_piece(int fd, peer &by) {
  if (context_.budget.status_pieces == 0)
    return false;
  std::int64_t now = context_.daemon.clock_now();
  user_work &work = work_[by.credentials.uid];
  if (now - work.since >= second_in_nanoseconds)
    work = user_work{.since = now, .pieces = 0};
  if (work.pieces >= context_.settings.status_pieces_per_second) {
    by.throttled = true;
    context_.descriptors.modify(fd, 0);
    throttled_.push_back(fd);
    return false;
  }
  ++work.pieces;
  --context_.budget.status_pieces;
  return true;
}

// The peers whose user's second has passed go on from the next turn.
void status_socket::wake_throttled(std::int64_t now) {
  std::erase_if(work_, [now](const auto &entry) {
    return now - entry.second.since >= second_in_nanoseconds;
  });
  std::erase_if(throttled_, [this](int fd) {
    auto found = peers_.find(fd);
    if (found == peers_.end() || !found->second.throttled)
      return true;
    if (work_.contains(found->second.credentials.uid))
      return false;
    found->second.throttled = false;
    context_.descriptors.modify(fd, EPOLLOUT);
    return true;
  });
}

void status_socket::tend() {
  std::int64_t now = context_.daemon.clock_now();
  wake_throttled(now);
  std::vector<int> late;
  for (auto &[fd, with] : peers_) {
    std::optional<std::int64_t> since = charged_since(with);
    if (!since || now - *since < context_.settings.request_timeout)
      continue;
    // What the peer did meanwhile that the loop has yet to see is not
    // charged to it.
    if (!with.asked_already() && ready_now(fd, POLLIN))
      continue;
    if (with.asked_already() && ready_now(fd, POLLOUT))
      with.full_since.reset();
    else
      late.push_back(fd);
  }
  for (int fd : late) {
    ++context_.counters.status_timed_out;
    const peer &with = peers_.at(fd);
    context_.log.warning(
        fmt::format("status: pid {} (uid {}) dropped: it {} for {} s", with.credentials.pid,
                    with.credentials.uid,
                    with.asked_already() ? "read nothing of its answer" : "sent no whole request",
                    context_.settings.request_timeout / second_in_nanoseconds));
    close(fd);
  }
}

std::optional<std::int64_t> status_socket::next_deadline() const {
  std::optional<std::int64_t> first;
  for (int fd : throttled_)
    if (auto found = peers_.find(fd); found != peers_.end() && found->second.throttled)
      if (auto work = work_.find(found->second.credentials.uid); work != work_.end()) {
        std::int64_t due = work->second.since + second_in_nanoseconds;
        first = first ? std::min(*first, due) : due;
      }
  for (const auto &[fd, with] : peers_)
    if (std::optional<std::int64_t> since = charged_since(with)) {
      std::int64_t due = *since + context_.settings.request_timeout;
      first = first ? std::min(*first, due) : due;
    }
  return first;
}

void status_socket::close(int fd) {
  auto found = peers_.find(fd);
  if (found == peers_.end())
    return;
  // Copied out because erase() destroys the peer, while the accounts below are settled only after
  // it is gone.
  uid_t uid = found->second.credentials.uid;
  std::size_t held = found->second.held;
  // Taken out of the poll set while the descriptor is still open, as epoll_ctl() needs a valid one
  // and the number may be reused once closed.
  context_.descriptors.remove(fd);
  ::close(fd);
  peers_.erase(found);
  context_.status_bytes_held -= held;
  context_.limits.closed(uid);
  if (held != 0)
    wake_waiting();
}

} // namespace veskorind
