// The daemon with its local sockets in a temporary runtime directory, its
// loop stepped one turn at a time on the test's own thread, on the fake
// queue and clock: a test connects real Unix sockets, sends, runs turns
// until what it waits for has happened, and reads. A command that blocks
// (status, ctl) runs on a thread of its own and wakes the loop when it is
// done, through a descriptor the loop waits on.
#pragma once

#include "daemon_bed.hpp"

#include "daemon/core/event_loop.hpp"
#include "daemon/sockets/local_sockets.hpp"

#include "frontend/list_snapshot.hpp"
#include "frontend/records.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace socket_bed {

// How long one turn may wait for something to be ready before the test
// takes the daemon to be stuck.
inline constexpr int stuck_after_ms = 10'000;

inline std::string temp_dir(const std::string &name) {
  static int made = 0;
  return (std::filesystem::path(::testing::TempDir()) /
          (std::to_string(::getpid()) + "-" + name + "-" + std::to_string(++made)))
      .string();
}

// A descriptor the loop waits on, made readable from any thread or child
// process, so that the loop wakes when work done elsewhere ends.
class waker final : public veskorind::event_source {
public:
  waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~waker() override { ::close(fd_); }
  waker(const waker &) = delete;
  waker &operator=(const waker &) = delete;

  void wake() const {
    std::uint64_t one = 1;
    (void)::write(fd_, &one, sizeof one);
  }
  [[nodiscard]] int fd() const override { return fd_; }
  void handle() override {
    std::uint64_t count = 0;
    (void)::read(fd_, &count, sizeof count);
  }
  void tend() override {}
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const override { return {}; }

private:
  int fd_;
};

// Another descriptor the loop waits on (a child's pidfd, say): the loop
// wakes once it is readable, and while it stays so.
class watched final : public veskorind::event_source {
public:
  explicit watched(int fd) : fd_(fd) {}
  [[nodiscard]] int fd() const override { return fd_; }
  void handle() override {}
  void tend() override {}
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const override { return {}; }

private:
  int fd_;
};

class bed : public daemon_bed::daemon_on_fakes {
public:
  explicit bed(const std::string &rules_text, veskorind::socket_settings settings = {})
      : daemon_on_fakes(rules_text, {}), queue_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (settings.runtime_dir.empty()) {
      settings.runtime_dir = temp_dir("runtime");
      std::filesystem::create_directories(settings.runtime_dir);
    }
    runtime_dir = settings.runtime_dir;
    if (!settings.privileged)
      settings.privileged = [this](const veskorind::peer_credentials &) { return privileged; };
    settings_ = std::move(settings);
  }
  ~bed() {
    (void)stop();
    ::close(queue_fd_);
    std::filesystem::remove_all(runtime_dir);
  }
  bed(const bed &) = delete;
  bed &operator=(const bed &) = delete;

  // Starts the daemon with the control lines given, opens its sockets and
  // makes its loop; nothing runs until the test steps it.
  void start(const std::string &control_text = "") {
    start_daemon(control_text, {0}, [this](daemon_bed::fake_queue &made) {
      made.set_fd(queue_fd_);
      made.endless = true;
    });
    sockets = std::make_unique<veskorind::local_sockets>(daemon(), logger(), settings_);
    loop_ = std::make_unique<veskorind::event_loop>(daemon(), logger());
    loop_->add_source(*sockets);
    loop_->add_source(wakes);
  }

  // One turn, waiting at most `timeout_ms` for something to be ready.
  veskorind::event_loop::turn step(int timeout_ms = 0) { return loop_->run_once(timeout_ms); }

  // Runs turns until `done` holds; false (with a failure) when it has not
  // after `stuck_after_ms`.
  bool run_until(const std::function<bool()> &done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(stuck_after_ms);
    while (!done()) {
      (void)step(stuck_after_ms);
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "what the test waits for did not happen within " << stuck_after_ms
                      << " ms";
        return false;
      }
    }
    return true;
  }

  // Runs `work` on a thread of its own while the loop turns, until it ends.
  template <typename Work> void run_beside(Work work) {
    std::atomic<bool> finished = false;
    std::thread beside([&] {
      work();
      finished = true;
      wakes.wake();
    });
    (void)run_until([&] { return finished.load(); });
    beside.join();
  }

  // Wakes the loop when `fd` becomes readable, from now on; `fd` outlives
  // the bed's loop.
  void wake_on(int fd) {
    watched_.push_back(std::make_unique<watched>(fd));
    loop_->add_source(*watched_.back());
  }

  // Moves the clock on and runs the turn that follows.
  void move_ticks(std::int64_t ticks) {
    clock.move_ticks(ticks);
    daemon().catch_up();
    sockets->tend();
  }

  // Closes the sockets and unloads the module; "" when nothing was left
  // behind.
  std::string stop() {
    if (!sockets)
      return "";
    loop_.reset();
    sockets.reset();
    return daemon().stop();
  }

  [[nodiscard]] const veskorind::socket_counters &counters() const { return sockets->counters(); }
  [[nodiscard]] std::string path(const char *name) const { return runtime_dir + "/" + name; }

  std::unique_ptr<veskorind::local_sockets> sockets;
  waker wakes;
  std::string runtime_dir;
  bool privileged = true;

private:
  int queue_fd_;
  veskorind::socket_settings settings_;
  std::vector<std::unique_ptr<watched>> watched_;
  std::unique_ptr<veskorind::event_loop> loop_;
};

// A connection to one of the bed's sockets; it never blocks.
class client {
public:
  client(const std::string &path, int type)
      : fd_(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  }
  ~client() { close(); }
  client(const client &) = delete;
  client &operator=(const client &) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  bool send(std::span<const std::uint8_t> bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool send(std::string_view text) const {
    return send(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
  }
  // Whether a datagram, bytes or the end wait to be read.
  [[nodiscard]] bool readable() const {
    pollfd state{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&state, 1, 0) > 0;
  }
  // The next datagram or bytes waiting; none when nothing waits or at the
  // end.
  [[nodiscard]] std::optional<std::string> receive() const {
    std::string buffer(65536, '\0');
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0)
      return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
  // Whether the other side has closed the connection (with nothing left
  // to read, or with what it had not read of ours, which resets it).
  [[nodiscard]] bool ended() const {
    char byte = 0;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

private:
  int fd_;
  bool connected_ = false;
};

// The next reply datagram to `peer`, stepping the loop until it comes.
inline std::optional<std::string> reply_to(bed &b, const client &peer) {
  if (!b.run_until([&] { return peer.readable(); }))
    return std::nullopt;
  return peer.receive();
}

} // namespace socket_bed

namespace socket_bed {

inline constexpr const char *learning_rules =
    "*filter\n"
    ":INPUT ACCEPT [0:0]\n"
    "-A INPUT -m veskorin --src-id 2 -j DROP\n"
    "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 5\n"
    "COMMIT\n";

constexpr u32 ten(u32 n) {
  return 0x0a000000 | n;
}

inline record add(u32 id, u32 low, u32 high) {
  return record{.op = VESKORIN_OP_ADD, .id = id, .low = low, .high = high, .expiry = 0};
}

inline std::vector<std::uint8_t> control(std::initializer_list<record> records) {
  return encode_native(std::vector<record>(records));
}

// UDP packets from `count` sources from `first` on, one each.
inline std::vector<daemon_bed::packet_input> udp_from(u32 first, std::size_t count) {
  std::vector<daemon_bed::packet_input> batch;
  for (std::size_t i = 0; i < count; ++i)
    batch.push_back(daemon_bed::packet_input{
        .bytes = kernel::ipv4_packet(first + static_cast<u32>(i), ten(9), 17, 8)});
  return batch;
}

// The ranges of list `id`, static ones alone when asked.
inline std::vector<std::pair<u32, u32>> ranges_of(const std::vector<list_snapshot> &lists, u32 id,
                                                  bool static_only = false) {
  std::vector<std::pair<u32, u32>> ranges;
  for (const list_snapshot &list : lists)
    if (list.id == id)
      for (const entry_snapshot &entry : list.entries)
        if (!static_only || !entry.dynamic)
          ranges.emplace_back(entry.low, entry.high);
  return ranges;
}

} // namespace socket_bed
