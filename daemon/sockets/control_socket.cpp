#include "daemon/sockets/control_socket.hpp"

#include "daemon/sockets/control_answer.hpp"

#include "frontend/records.hpp"
#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace veskorind {

namespace {

constexpr std::size_t records_in_largest = largest_control_datagram / record_size;

// Whether the peer has ended its side: a seqpacket socket reads an empty
// datagram as it reads the end, so the end is asked of the socket itself,
// now rather than when the turn began.
bool hung_up(int fd) {
  pollfd state{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The next datagram, cut to `buffer`; its whole length. A peer that
// closed with replies it had not read resets the connection: the reset
// is told once, ahead of the datagrams it sent before it closed, which
// are still read.
ssize_t receive_datagram(int fd, std::vector<std::uint8_t> &buffer) {
  for (;;) {
    ssize_t length = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (length >= 0 || (errno != EINTR && errno != ECONNRESET))
      return length;
  }
}

} // namespace

struct control_socket::peer {
  int fd = -1;
  peer_credentials credentials;
  bool privileged = false;
  std::unique_ptr<kernel::user_socket> socket;    // opened on the first datagram
  std::deque<std::optional<std::string>> replies; // in order; none: not made yet
  std::uint64_t first_serial = 0;                 // of replies.front()
  bool blocked = false; // the front reply waits for room in the peer's buffer
  bool deaf = false;    // the peer reads no more: replies are dropped
  std::uint32_t watching = EPOLLIN | EPOLLRDHUP;
};

control_socket::control_socket(socket_context &context)
    : context_(context), listener_(context, control_socket_name, SOCK_SEQPACKET,
                                   [this](accepted_connection &connection) { take(connection); }),
      buffer_(largest_control_datagram) {}

control_socket::~control_socket() {
  while (!peers_.empty())
    close(peers_.begin()->first);
}

void control_socket::take(accepted_connection &connection) {
  int fd = connection.fd;
  auto added = std::make_shared<peer>();
  added->fd = fd;
  added->credentials = connection.peer;
  added->privileged = context_.settings.privileged(connection.peer);
  added->credentials.process = -1; // closed with `connection`
  if (!added->privileged)
    context_.refusals.warn(
        context_.daemon.clock_now(),
        fmt::format("control: pid {} (uid {}) does not hold CAP_NET_ADMIN: the module ignores "
                    "its control datagrams",
                    added->credentials.pid, added->credentials.uid));
  peers_[fd] = added;
  context_.descriptors.add(fd, added->watching,
                           [this, added](std::uint32_t events) { receive(added, events); });
}

void control_socket::receive(const std::shared_ptr<peer> &from, std::uint32_t events) {
  // Comes before the read loop because sending clears `blocked`, which would otherwise keep the
  // loop from starting.
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0)
    (void)send_replies(*from);
  // A deaf peer is still read, since its replies are dropped and cannot pile up.
  while ((!from->blocked || from->deaf) && from->replies.size() < replies_waiting_at_most &&
         context_.budget.control_records > 0) {
    std::optional<std::size_t> length = next_length(*from, events);
    if (!length)
      break;
    if (*length < record_size)
      take_request(from, *length);
    else
      take_records(*from, *length);
    if (from->fd < 0)
      return; // closed meanwhile
    (void)send_replies(*from);
  }
  if (from->fd >= 0)
    watch(*from);
}

std::optional<std::size_t> control_socket::next_length(peer &from, std::uint32_t events) {
  (void)events;
  std::size_t left = context_.budget.control_records;
  if (left < records_in_largest && left < context_.settings.control_records_per_turn) {
    // The turn has spent some of its budget: the next datagram is taken
    // only if it fits in the rest.
    ssize_t waiting = ::recv(from.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (waiting > 0 &&
        std::min(static_cast<std::size_t>(waiting), buffer_.size()) / record_size > left)
      return std::nullopt;
  }
  ssize_t length = receive_datagram(from.fd, buffer_);
  if (length < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      close(from.fd);
    return std::nullopt;
  }
  if (length == 0 && hung_up(from.fd)) {
    close(from.fd);
    return std::nullopt;
  }
  auto size = static_cast<std::size_t>(length);
  if (size > buffer_.size()) {
    ++context_.counters.control_cut;
    context_.log.warning(fmt::format("control: pid {} sent a datagram of {} bytes; only its "
                                     "first {} are taken",
                                     from.credentials.pid, size, buffer_.size()));
    size = buffer_.size();
  }
  return size;
}

void control_socket::take_records(peer &from, std::size_t length) {
  // Opened once and kept for the peer's later datagrams, with the capabilities settled when it
  // connected.
  if (!from.socket)
    from.socket = context_.daemon.module().open_socket(from.privileged ? net_admin_caps : 0);
  std::span<const std::uint8_t> datagram(buffer_.data(), length);
  decoded_records decoded = decode_native(datagram);
  ++context_.counters.control_datagrams;
  if (!from.privileged)
    ++context_.counters.control_unprivileged;
  std::size_t &left = context_.budget.control_records;
  // Each datagram costs at least one, and the cost is capped at what is left because the count is
  // unsigned: 8 records against 5 left give 0, not a huge number.
  left -= std::min(left, std::max<std::size_t>(decoded.records.size(), 1));
  if (from.privileged) {
    // What the module did with each record, from its own searches.
    reply(from, answer_control(context_.daemon, *from.socket, datagram, context_.counters));
    return;
  }
  (void)context_.daemon.send_from(*from.socket, datagram, decoded.records, false);
  reply(from, error_reply(fmt::format("changing the lists needs CAP_NET_ADMIN, which pid {} "
                                      "(uid {}) does not hold: the module ignored {} records",
                                      from.credentials.pid, from.credentials.uid,
                                      decoded.records.size())));
}

void control_socket::take_request(const std::shared_ptr<peer> &from, std::size_t length) {
  std::string_view request(reinterpret_cast<const char *>(buffer_.data()), length);
  // One trailing newline is dropped, so "reload" and "reload\n" are the same request. The view
  // points into buffer_, which the next read overwrites, so a handler that answers later must copy
  // what it needs.
  if (!request.empty() && request.back() == '\n')
    request.remove_suffix(1);
  ++context_.counters.control_requests;
  std::size_t &left = context_.budget.control_records;
  left -= std::min<std::size_t>(left, 1);
  if (!from->privileged) {
    reply(*from, error_reply(fmt::format("requests to the daemon need CAP_NET_ADMIN, which pid {} "
                                         "(uid {}) does not hold",
                                         from->credentials.pid, from->credentials.uid)));
    return;
  }
  if (!context_.settings.requests) {
    reply(*from, error_reply(fmt::format("this daemon takes no request: '{}' not carried out",
                                         std::string(request))));
    return;
  }
  // The slot is reserved before the handler runs, so replies to later datagrams queue behind this
  // one however long it takes.
  context_.settings.requests(request, reserve_reply(from));
}

answer_fn control_socket::reserve_reply(const std::shared_ptr<peer> &to) {
  to->replies.emplace_back();
  // Serials number the replies over the connection's life. With first_serial 5 and two replies
  // waiting, the new slot gets 7; once those two are sent, first_serial is 7 and the slot is found
  // at index 0.
  std::uint64_t serial = to->first_serial + to->replies.size() - 1;
  std::weak_ptr<peer> weak = to;
  return [this, weak, serial](std::string text) {
    // The weak pointer lets a closed peer go, and is checked before `this` is used, so an answer
    // that comes after the peer is gone does nothing.
    std::shared_ptr<peer> found = weak.lock();
    if (!found || found->fd < 0 || serial < found->first_serial)
      return; // gone, or answered already
    found->replies[serial - found->first_serial] = std::move(text);
    (void)send_replies(*found);
    // Sending may have brought the queue below its limit, so reading may have to be switched on
    // again.
    if (found->fd >= 0)
      watch(*found);
  };
}

void control_socket::reply(peer &to, std::string text) {
  to.replies.emplace_back(std::move(text));
}

bool control_socket::send_replies(peer &to) {
  to.blocked = false;
  // Stops at a slot not filled yet, even if replies behind it are ready; sending those first would
  // break the order.
  while (!to.replies.empty() && to.replies.front()) {
    if (!to.deaf) {
      const std::string &text = *to.replies.front();
      ssize_t sent = ::send(to.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        to.blocked = true;
        return true;
      }
      if (sent < 0)
        to.deaf = true; // it went away; what it sent is still read
    }
    to.replies.pop_front();
    // Moves with each reply taken off, sent or dropped, so that serial minus first_serial stays
    // the index in the queue.
    ++to.first_serial;
  }
  return !to.deaf;
}

// Read while replies can go out; else wait for room, or (a reply not made
// yet) for nothing but the end.
void control_socket::watch(peer &to) {
  // epoll reports EPOLLHUP and EPOLLERR even with an empty mask, so a peer with a full queue can
  // still wake the loop by hanging up.
  std::uint32_t wanted = 0;
  if (to.blocked && !to.deaf)
    wanted = EPOLLOUT;
  else if (to.replies.size() < replies_waiting_at_most)
    wanted = EPOLLIN | EPOLLRDHUP;
  if (wanted != to.watching)
    context_.descriptors.modify(to.fd, wanted);
  to.watching = wanted;
}

void control_socket::close(int fd) {
  auto found = peers_.find(fd);
  if (found == peers_.end())
    return;
  // Leaves the poller before the descriptor is closed, as the system may give the same number to
  // the next connection.
  context_.descriptors.remove(fd);
  ::close(fd);
  context_.limits.closed(found->second->credentials.uid);
  // Tells receive() and pending answers, which may still hold the peer, that the connection is
  // gone.
  found->second->fd = -1;
  peers_.erase(found);
}

} // namespace veskorind
