#include "bridge/event_relay.hpp"

#include "client/daemon_client.hpp"
#include "frontend/address.hpp"
#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace fleet {

event_message event_of(const std::string &router, const record &rec, const std::string &at) {
  nlohmann::ordered_json payload{{"router", router},
                                 {"time", at},
                                 {"op", op_name(rec.op)},
                                 {"list", rec.id},
                                 {"low", format_address(rec.low)},
                                 {"high", format_address(rec.high)},
                                 {"expiry", rec.expiry}};
  return event_message{
      .subject = event_subject(router, rec.id), .payload = payload.dump(), .id = ""};
}

void event_buffer::pop(std::size_t count) {
  messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(count));
}

bool event_buffer::push(event_message message) {
  bool dropped = false;
  // With no room at all, the new message itself is the one dropped.
  if (bound_ == 0)
    return true;
  if (messages_.size() >= bound_) {
    // With a bound of 3 and a, b, c waiting, adding d leaves b, c, d and returns true.
    messages_.pop_front();
    dropped = true;
  }
  messages_.push_back(std::move(message));
  return dropped;
}

namespace {

// Messages in flight at a time; how long a turn looks for the window's
// acknowledgements, and how long they may take before the window is sent
// again. A turn never waits long: the daemon's datagrams must be read.
constexpr std::size_t window_size = 512;
constexpr std::int64_t ack_look_ms = 20;
constexpr std::int64_t ack_wait_ms = 5000;

void on_refused(jsCtx *, jsPubAckErr *, void *closure) {
  (*static_cast<std::atomic<std::uint64_t> *>(closure))++;
}

} // namespace

event_relay::event_relay(std::string runtime_dir, std::string router, server_connection &server,
                         std::size_t bound, log_fn log)
    : runtime_dir_(std::move(runtime_dir)), router_(std::move(router)), server_(server),
      buffer_(bound), log_(std::move(log)) {
  // Ids unique across the bridge's runs: the stream may still hold those
  // of an earlier run in its window of duplicates.
  id_prefix_ = fmt::format("{}-{}-", router_,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

event_relay::~event_relay() {
  stop();
  if (jetstream_)
    jsCtx_Destroy(jetstream_);
}

void event_relay::start() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

void event_relay::stop() {
  // A stop before any start, or the destructor's after an explicit stop, does nothing.
  if (!thread_.joinable())
    return;
  // Set before the write, so that the woken thread finds it. The eventfd is closed only after the
  // join, since the thread polls it until then.
  stopping_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
  wake_ = -1;
}

void event_relay::send_window() {
  window_failures_ = 0;
  std::size_t count = std::min(buffer_.size(), window_size);
  for (std::size_t i = 0; i < count; ++i) {
    const event_message &message = buffer_.at(i);
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = message.id.c_str();
    if (js_PublishAsync(jetstream_, message.subject.c_str(), message.payload.data(),
                        static_cast<int>(message.payload.size()), &options) != NATS_OK) {
      window_failures_++;
      break;
    }
  }
  in_flight_ = count;
  in_flight_since_ = std::chrono::steady_clock::now();
}

event_relay::window event_relay::window_state() {
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = ack_look_ms;
  natsStatus done = js_PublishAsyncComplete(jetstream_, &wait);
  if (done == NATS_OK && window_failures_ == 0)
    return window::acknowledged;
  if (done == NATS_OK ||
      std::chrono::steady_clock::now() - in_flight_since_ > std::chrono::milliseconds(ack_wait_ms))
    return window::failed;
  return window::pending;
}

void event_relay::publish_waiting() {
  if (!jetstream_) {
    jsOptions options;
    jsOptions_Init(&options);
    options.PublishAsync.MaxPending = 4 * window_size;
    options.PublishAsync.ErrHandler = on_refused;
    options.PublishAsync.ErrHandlerClosure = &window_failures_;
    if (natsConnection_JetStream(&jetstream_, server_.nats(), &options) != NATS_OK) {
      jetstream_ = nullptr;
      return;
    }
  }
  while (!stopping_) {
    if (in_flight_ == 0) {
      if (buffer_.empty() || !server_.connected())
        return;
      send_window();
    }
    switch (window_state()) {
    case window::pending:
      return; // looked at again on the next turn
    case window::failed:
      counters_.refused += std::max<std::uint64_t>(window_failures_, 1);
      in_flight_ = 0; // kept whole, and sent again on a later turn
      return;
    case window::acknowledged:
      buffer_.pop(in_flight_);
      counters_.published += in_flight_;
      counters_.waiting = buffer_.size();
      in_flight_ = 0;
      break;
    }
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
      if (rec.op == VESKORIN_OP_ADD || rec.op == VESKORIN_OP_DEL) {
        event_message message = event_of(router_, rec, at);
        message.id = id_prefix_ + std::to_string(next_id_++);
        if (buffer_.push(std::move(message))) {
          counters_.dropped++;
          // The oldest message, which went, was in the window in flight.
          in_flight_ -= in_flight_ > 0;
        }
      }
    counters_.waiting = buffer_.size();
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
    (void)::poll(waits, 2, in_flight_ > 0 ? 1 : buffer_.empty() ? 1000 : 50);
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
