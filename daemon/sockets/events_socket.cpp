#include "daemon/sockets/events_socket.hpp"

#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>

namespace veskorind {

namespace {

// The system's own buffer of a member's connection is kept small, so that
// what a member may fall behind by is mostly the daemon's bounded queue.
constexpr int member_send_buffer = 16 * 1024;

} // namespace

struct events_socket::member {
  peer_credentials credentials;
  std::unique_ptr<kernel::user_socket> socket;
  std::optional<kernel::datagram> held; // taken from the socket, not yet sent
  std::optional<std::int64_t> stalled_since;
  bool writing = false; // waiting for room on the connection
};

events_socket::events_socket(socket_context &context)
    : context_(context), listener_(context, events_socket_name, SOCK_SEQPACKET,
                                   [this](accepted_connection &connection) { take(connection); }) {}

events_socket::~events_socket() {
  while (!members_.empty())
    close(members_.begin()->first);
}

void events_socket::take(accepted_connection &connection) {
  int fd = connection.fd;
  peer_credentials credentials = connection.peer;
  credentials.process = -1; // closed with `connection`
  bool privileged = context_.settings.privileged(connection.peer);
  std::unique_ptr<kernel::user_socket> socket =
      context_.daemon.module().open_socket(privileged ? net_admin_caps : 0);
  socket->set_queue_limit(context_.settings.event_queue);
  if (int joined = socket->bind_groups(1u << (VESKORIN_GROUP - 1)); joined != 0) {
    ++context_.counters.events_refused;
    context_.refusals.warn(context_.daemon.clock_now(),
                           fmt::format("events: pid {} (uid {}) refused: joining the "
                                       "notification group needs CAP_NET_ADMIN (error {})",
                                       credentials.pid, credentials.uid, joined));
    ::close(fd);
    context_.limits.closed(credentials.uid);
    return;
  }
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &member_send_buffer, sizeof member_send_buffer);
  members_[fd] = member{.credentials = credentials,
                        .socket = std::move(socket),
                        .held = std::nullopt,
                        .stalled_since = std::nullopt,
                        .writing = false};
  context_.descriptors.add(fd, EPOLLIN | EPOLLRDHUP,
                           [this, fd](std::uint32_t events) { ready(fd, events); });
}

void events_socket::ready(int fd, std::uint32_t events) {
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    close(fd);
    return;
  }
  if ((events & EPOLLIN) != 0) {
    // A member has nothing to say; what it sends is read and dropped.
    std::array<char, 256> ignored{};
    while (::recv(fd, ignored.data(), ignored.size(), MSG_DONTWAIT) > 0) {
    }
  }
  if ((events & EPOLLOUT) != 0)
    (void)pass_on(fd, members_.at(fd));
}

bool events_socket::pass_on(int fd, member &to) {
  for (;;) {
    if (context_.budget.answer_bytes == 0) {
      // next_deadline() turns this flag into a deadline of now, so the loop does not sleep on what
      // is left over.
      behind_budget_ = true; // the next turn goes on
      return true;
    }
    // A datagram that met a full connection stays in `held` and goes first on the next try, which
    // keeps the order and loses nothing.
    if (!to.held)
      to.held = to.socket->recv();
    if (!to.held)
      break;
    ssize_t sent =
        ::send(fd, to.held->data.data(), to.held->data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!to.writing)
        context_.descriptors.modify(fd, EPOLLIN | EPOLLRDHUP | EPOLLOUT);
      to.writing = true;
      return true;
    }
    if (sent < 0) {
      close(fd); // the peer went away
      return false;
    }
    std::size_t &left = context_.budget.answer_bytes;
    // A datagram goes out whole even when it exceeds what is left: with 100 bytes left and 300
    // sent, 100 is subtracted and the budget ends at 0 instead of wrapping.
    left -= std::min(left, to.held->data.size());
    to.held.reset();
  }
  // Nothing waits any more, so EPOLLOUT is dropped; left on, it would report a writable connection
  // with nothing to send.
  if (to.writing)
    context_.descriptors.modify(fd, EPOLLIN | EPOLLRDHUP);
  to.writing = false;
  return true;
}

// Whether the member has read all it was sent and nothing waits for it.
bool events_socket::caught_up(int fd, const member &to) const {
  int unread = 0;
  if (::ioctl(fd, SIOCOUTQ, &unread) != 0)
    unread = 0;
  return unread == 0 && !to.held && to.socket->queued() == 0;
}

// A member is stalled from the first time it is seen behind until it is
// seen caught up again.
void events_socket::tend() {
  behind_budget_ = false;
  std::int64_t now = context_.daemon.clock_now();
  // pass_on() and close() erase from members_, which would invalidate an iterator to the erased
  // entry, so the loop walks a copy of the keys.
  std::vector<int> fds;
  for (const auto &[fd, to] : members_)
    fds.push_back(fd);
  for (int fd : fds) {
    member &to = members_.at(fd);
    if (caught_up(fd, to))
      to.stalled_since.reset();
    if (!pass_on(fd, to))
      continue;
    // What was sent just now may still count as unread, so a healthy member can be marked here and
    // cleared by the check above on a later turn. With a 60 s timeout, one marked at 5 s and never
    // seen caught up is dropped by the first call at 65 s or later.
    if (!to.stalled_since && !caught_up(fd, to))
      to.stalled_since = now;
    if (to.stalled_since && now - *to.stalled_since >= context_.settings.listener_timeout) {
      ++context_.counters.listeners_timed_out;
      context_.log.warning(fmt::format(
          "events: pid {} (uid {}) dropped: it read nothing for {} s; it lost {} datagrams",
          to.credentials.pid, to.credentials.uid,
          context_.settings.listener_timeout / second_in_nanoseconds, to.socket->drops()));
      close(fd);
    }
  }
}

std::optional<std::int64_t> events_socket::next_deadline() const {
  std::optional<std::int64_t> first;
  if (behind_budget_)
    first = context_.daemon.clock_now();
  for (const auto &[fd, to] : members_)
    if (to.stalled_since) {
      std::int64_t due = *to.stalled_since + context_.settings.listener_timeout;
      first = first ? std::min(*first, due) : due;
    }
  return first;
}

std::vector<listener_stats> events_socket::listeners() const {
  std::vector<listener_stats> all;
  // The datagram in `held` has already left the module socket's queue, so it is added: 4 queued
  // and one held show as 5.
  for (const auto &[fd, to] : members_)
    all.push_back(listener_stats{.peer = to.credentials,
                                 .queued = to.socket->queued() + (to.held ? 1 : 0),
                                 .dropped = to.socket->drops()});
  return all;
}

void events_socket::close(int fd) {
  auto found = members_.find(fd);
  if (found == members_.end())
    return;
  uid_t uid = found->second.credentials.uid;
  context_.counters.gone_listener_drops += found->second.socket->drops();
  context_.descriptors.remove(fd);
  ::close(fd);
  members_.erase(found);
  context_.limits.closed(uid);
}

} // namespace veskorind
