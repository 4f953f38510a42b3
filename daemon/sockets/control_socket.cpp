#include "daemon/sockets/control_socket.hpp"

#include "daemon/sockets/control_answer.hpp"

#include "frontend/records.hpp"
#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace live {

namespace {

// Datagrams read from one peer per wake-up, so that a busy peer does not
// hold up the packets.
constexpr int datagrams_per_turn = 64;

bool hung_up(int fd) {
  pollfd state{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP)) != 0;
}

} // namespace

struct control_socket::peer {
  peer_credentials credentials;
  bool privileged = false;
  std::unique_ptr<host::user_socket> socket; // opened on the first datagram
};

control_socket::control_socket(socket_context &context)
    : context_(context), listener_(context.settings.runtime_dir + "/" + control_socket_name,
                                   SOCK_SEQPACKET, context.settings.group),
      buffer_(largest_control_datagram) {
  context_.events.add(listener_.fd(), EPOLLIN, [this](std::uint32_t) { accept(); });
}

control_socket::~control_socket() {
  while (!peers_.empty())
    close(peers_.begin()->first);
  context_.events.remove(listener_.fd());
}

void control_socket::accept() {
  peer_credentials credentials;
  for (int fd; (fd = listener_.accept(credentials)) >= 0;) {
    bool privileged = context_.settings.privileged(credentials);
    if (!privileged)
      context_.log.warning(
          fmt::format("control: pid {} (uid {}) does not hold CAP_NET_ADMIN: the module ignores "
                      "its control datagrams",
                      credentials.pid, credentials.uid));
    peers_[fd] = peer{.credentials = credentials, .privileged = privileged, .socket = nullptr};
    context_.events.add(fd, EPOLLIN | EPOLLRDHUP,
                        [this, fd](std::uint32_t events) { receive(fd, events); });
  }
}

void control_socket::receive(int fd, std::uint32_t events) {
  peer &from = peers_.at(fd);
  for (int turn = 0; turn < datagrams_per_turn; ++turn) {
    ssize_t length = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (length < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        close(fd);
      return;
    }
    // A seqpacket socket reads an empty datagram as it reads the end; the
    // peer may have hung up since the wake-up, so its state is asked now.
    if (length == 0 && ((events & (EPOLLRDHUP | EPOLLHUP)) != 0 || hung_up(fd))) {
      close(fd);
      return;
    }
    auto size = static_cast<std::size_t>(length);
    if (size > buffer_.size()) {
      ++context_.counters.control_cut;
      context_.log.warning(fmt::format("control: pid {} sent a datagram of {} bytes; only its "
                                       "first {} are taken",
                                       from.credentials.pid, size, buffer_.size()));
      size = buffer_.size();
    }
    if (!from.socket)
      from.socket = context_.daemon.module().open_socket(from.privileged ? net_admin_caps : 0);
    std::span<const std::uint8_t> datagram(buffer_.data(), size);
    ++context_.counters.control_datagrams;
    if (!from.privileged)
      ++context_.counters.control_unprivileged;
    std::string reply =
        answer_control(context_.daemon, *from.socket, datagram, from.privileged, context_.counters);
    // The peer reads its replies; one that does not loses them, and only it.
    (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void control_socket::close(int fd) {
  context_.events.remove(fd);
  ::close(fd);
  peers_.erase(fd);
}

} // namespace live
