// The daemon with its local sockets in a temporary runtime directory, its
// loop on a thread of its own, on a queue and a clock that the test
// drives from its thread: packets posted to the queue wake the loop, and
// work posted with in_loop() runs on the loop's thread, where the hosted
// module lives, while the test waits for it.
#pragma once

#include "daemon_bed.hpp"

#include "daemon/core/event_loop.hpp"
#include "daemon/sockets/local_sockets.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <signal.h>
#include <thread>

namespace socket_bed {

class atomic_clock final : public live::clock {
public:
  [[nodiscard]] std::int64_t now_nanoseconds() override { return now.load(); }
  void move_ticks(std::int64_t ticks) { now += ticks * daemon_bed::nanoseconds_per_tick; }
  std::atomic<std::int64_t> now{1'000'000'000'000};
};

// Packets and work posted from any thread; the loop takes them when the
// descriptor (an eventfd) wakes it.
class posted_queue final : public live::packet_queue {
public:
  posted_queue() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~posted_queue() override { ::close(fd_); }

  void post(const std::vector<daemon_bed::packet_input> &inputs) {
    std::vector<std::vector<std::uint8_t>> batch;
    for (const daemon_bed::packet_input &input : inputs)
      batch.push_back(input.bytes);
    std::lock_guard lock(mutex_);
    posted_.push_back(item{.batch = std::move(batch), .work = nullptr});
    wake();
  }
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    posted_.push_back(item{.batch = {}, .work = std::move(work)});
    wake();
  }

  [[nodiscard]] int fd() const override { return fd_; }
  // Runs the work posted before the next batch, in order, and hands out
  // that batch; what comes after it waits for the next wake-up.
  [[nodiscard]] std::span<const live::queued_packet> receive() override {
    std::uint64_t count = 0;
    (void)::read(fd_, &count, sizeof count);
    current_.clear();
    packets_.clear();
    for (;;) {
      item next;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty())
          break;
        next = std::move(posted_.front());
        posted_.pop_front();
        if (!next.work && !posted_.empty())
          wake();
      }
      if (next.work) {
        next.work();
        continue;
      }
      current_ = std::move(next.batch);
      break;
    }
    for (const auto &bytes : current_)
      packets_.push_back(live::queued_packet{.queue = 0,
                                             .id = ++next_id_,
                                             .from = live::hook::input,
                                             .protocol = live::protocol_ipv4,
                                             .network = std::span<const std::uint8_t>(bytes).first(
                                                 std::min(bytes.size(), live::copy_range))});
    return packets_;
  }
  void send_verdicts(std::span<const live::verdict> verdicts) override {
    verdicts_sent += verdicts.size();
  }
  [[nodiscard]] bool ended() const override { return false; }
  [[nodiscard]] live::queue_counters counters(std::uint16_t) const override {
    return live::queue_counters{};
  }

  std::size_t verdicts_sent = 0; // the loop's thread only

private:
  void wake() {
    std::uint64_t one = 1;
    (void)::write(fd_, &one, sizeof one);
  }

  int fd_;
  std::mutex mutex_;
  struct item {
    std::vector<std::vector<std::uint8_t>> batch;
    std::function<void()> work; // none: a batch
  };
  std::deque<item> posted_;
  std::vector<std::vector<std::uint8_t>> current_;
  std::vector<live::queued_packet> packets_;
  std::uint32_t next_id_ = 0;
};

// A log that the loop's thread writes and the test reads.
class shared_log final : public std::streambuf {
public:
  [[nodiscard]] std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

protected:
  int overflow(int c) override {
    std::lock_guard lock(mutex_);
    if (c != EOF)
      text_ += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char *s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

private:
  std::mutex mutex_;
  std::string text_;
};

inline std::string temp_dir(const std::string &name) {
  static int made = 0;
  return (std::filesystem::path(::testing::TempDir()) /
          (std::to_string(::getpid()) + "-" + name + "-" + std::to_string(++made)))
      .string();
}

class bed {
public:
  bed(const std::string &rules_text, live::socket_settings settings = {})
      : rules_("socket-rules-" + std::to_string(::getpid()) + "-" + std::to_string(++made()) +
                   ".txt",
               rules_text),
        log_stream_(&log_), logger_(log_stream_),
        daemon_(settings_of(rules_.path()), clock, events_, logger_) {
    settings.runtime_dir = runtime_dir = temp_dir("runtime");
    std::filesystem::create_directories(runtime_dir);
    if (!settings.privileged)
      settings.privileged = [this](const live::peer_credentials &) { return privileged.load(); };
    settings_ = std::move(settings);
  }
  ~bed() {
    stop();
    std::filesystem::remove_all(runtime_dir);
  }

  // Starts the daemon with the control lines given and runs its loop.
  void start(const std::string &control_text = "") {
    diagnostics errors;
    std::ifstream in(rules_.path());
    rule_set rules = parse_rules(rules_.path(), in, errors);
    std::istringstream control_in(control_text);
    std::vector<control_datagram> control =
        group_by_time(parse_control("control", control_in, control_times::refused, errors));
    ASSERT_EQ(errors, diagnostics{});
    ASSERT_EQ(daemon_.start(std::move(rules), control), diagnostics{});
    daemon_.bind(
        [this](std::span<const std::uint16_t>) {
          auto made = std::make_unique<posted_queue>();
          queue = made.get();
          return made;
        },
        std::vector<std::uint16_t>{0});
    sockets = std::make_unique<live::local_sockets>(daemon_, logger_, settings_);
    std::promise<void> ready;
    std::future<void> running = ready.get_future();
    thread_ = std::thread([this, &ready] {
      const host::processor cpu; // the loop's thread runs the module
      live::event_loop loop(daemon_, logger_);
      loop.add_source(*sockets);
      ready.set_value();
      loop.run();
    });
    running.wait();
    started_ = true;
  }

  // Runs `work` on the loop's thread and waits for it.
  template <typename Work> auto in_loop(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    queue->post([&task] { task(); });
    return result.get();
  }

  // Stops the loop, closes the sockets and unloads the module; "" when
  // nothing was left behind.
  std::string stop() {
    if (!started_)
      return "";
    started_ = false;
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    sockets.reset();
    return daemon_.stop();
  }

  [[nodiscard]] std::string log_text() { return log_.text(); }
  // The loop's thread only.
  live::filter_daemon &daemon() { return daemon_; }
  [[nodiscard]] std::string path(const char *name) const { return runtime_dir + "/" + name; }

  atomic_clock clock;
  posted_queue *queue = nullptr;
  std::unique_ptr<live::local_sockets> sockets;
  std::string runtime_dir;
  std::atomic<bool> privileged{true};

private:
  static int &made() {
    static int count = 0;
    return count;
  }
  static live::daemon_settings settings_of(const std::string &path) {
    live::daemon_settings settings;
    settings.rules_path = path;
    return settings;
  }

  daemon_bed::temp_file rules_;
  shared_log log_;
  std::ostream log_stream_;
  live::logger logger_;
  daemon_bed::recording_reporter events_; // the loop's thread only
  live::filter_daemon daemon_;
  live::socket_settings settings_;
  std::thread thread_;
  bool started_ = false;
};

// A connection to one of the bed's sockets.
class client {
public:
  client(const std::string &path, int type) : fd_(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  }
  ~client() { ::close(fd_); }
  client(const client &) = delete;
  client &operator=(const client &) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_; }
  bool send(std::span<const std::uint8_t> bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next datagram, waiting at most `seconds`; none at the end or on
  // timeout.
  std::optional<std::vector<std::uint8_t>> receive(int seconds = 5) const {
    timeval limit{.tv_sec = seconds, .tv_usec = 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> buffer(65536);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n <= 0)
      return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

private:
  int fd_;
  bool connected_ = false;
};

} // namespace socket_bed
