#include "bridge/event_relay.hpp"

#include "client/daemon_client.hpp"
#include "frontend/address.hpp"
#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace fleet {

event_message event_of(const std::string &router, const record &rec, const std::string &at) {
  wire_json payload(event_record{.router = router, .time = at, .heard = rec});
  return event_message{.subject = event_subject(router, rec.id), .payload = payload.dump()};
}

bool event_buffer::push(event_message message) {
  bool dropped = false;
  if (bound_ == 0)
    return true;
  if (messages_.size() >= bound_) {
    messages_.pop_front();
    dropped = true;
  }
  messages_.push_back(std::move(message));
  return dropped;
}

event_relay::event_relay(std::string runtime_dir, std::string router, server_connection &server,
                         std::size_t bound, log_fn log)
    : runtime_dir_(std::move(runtime_dir)), router_(std::move(router)), server_(server),
      buffer_(bound), log_(std::move(log)) {}

event_relay::~event_relay() {
  stop();
}

void event_relay::start() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

void event_relay::stop() {
  if (!thread_.joinable())
    return;
  stopping_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
  wake_ = -1;
}

void event_relay::publish_waiting() {
  while (!buffer_.empty() && server_.connected()) {
    const event_message &message = buffer_.front();
    natsStatus s =
        natsConnection_Publish(server_.nats(), message.subject.c_str(), message.payload.data(),
                               static_cast<int>(message.payload.size()));
    if (s != NATS_OK)
      return;
    buffer_.pop();
    counters_.published++;
  }
}

bool event_relay::read_datagrams(int fd) {
  std::vector<std::uint8_t> bytes(65536);
  for (;;) {
    ssize_t length = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (length < 0 && errno == EINTR)
      continue;
    if (length < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK;
    if (length == 0)
      return false;
    std::string at = utc_now();
    decoded_records decoded = decode_native(
        std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(length)));
    for (const record &rec : decoded.records)
      if (rec.op == VESKORIN_OP_ADD || rec.op == VESKORIN_OP_DEL)
        if (buffer_.push(event_of(router_, rec, at)))
          counters_.dropped++;
  }
}

void event_relay::run() {
  int fd = -1;
  int delay_ms = 100;
  bool told_missing = false;
  while (!stopping_) {
    if (fd < 0) {
      std::string problem;
      fd = connect_daemon(runtime_dir_, events_socket_name, SOCK_SEQPACKET, problem);
      if (fd < 0) {
        if (!told_missing)
          log_("warning", fmt::format("events: {}; trying again", problem));
        told_missing = true;
        pollfd wait{.fd = wake_, .events = POLLIN, .revents = 0};
        (void)::poll(&wait, 1, delay_ms);
        delay_ms = std::min(delay_ms * 2, 2000);
        publish_waiting();
        continue;
      }
      if (told_missing)
        log_("info", "events: joined the daemon's notifications again");
      told_missing = false;
      delay_ms = 100;
    }
    pollfd waits[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                       {.fd = wake_, .events = POLLIN, .revents = 0}};
    // While messages wait for the server, look again soon.
    (void)::poll(waits, 2, buffer_.empty() ? 1000 : 50);
    if (waits[0].revents != 0) {
      if (!read_datagrams(fd)) {
        lost_ = true;
        counters_.daemon_losses++;
        ::close(fd);
        fd = -1;
        log_("warning", "events: the daemon closed its events socket (it stopped, or dropped the "
                        "bridge for not reading)");
      }
    }
    publish_waiting();
  }
  if (fd >= 0)
    ::close(fd);
}

} // namespace fleet
