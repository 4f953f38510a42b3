// The daemon's local sockets as their peers speak to them: control
// datagrams from a peer with CAP_NET_ADMIN and from one without, and
// status requests of any bytes, between packets through the queue and
// time moving on, all as the input's bytes say. The daemon runs on the
// tests' fake queue and clock, its sockets in a runtime directory of this
// process, its loop stepped one turn at a time on this thread; the peers
// are Unix sockets connected to them.
// After each input the sockets close and the daemon stops, and nothing
// may be left behind. Every control datagram gets one reply of the type it
// calls for; every status answer is whole JSON Lines ending with the end
// line, and a whole request is always answered.
//
// The input is a list of steps, each one byte of kind and its operands:
//   0 LEN BYTES        a control datagram of LEN bytes from the peer with
//                      CAP_NET_ADMIN (kind 1: from the one without); one
//                      shorter than a record is a request to the daemon
//   2 SIZE LEN BYTES   a long control datagram, (SIZE % 128 + 1) KiB of
//                      the LEN bytes over and over (zeros when LEN is 0),
//                      from the peer without CAP_NET_ADMIN when SIZE >= 128
//   3 HOW LEN BYTES    a status request on a new connection: the LEN bytes,
//                      HOW / 2 + 1 times over; the peer ends its side after
//                      them when HOW is even, else the daemon must drop it
//   4 A B C D          a UDP packet from A.B.C.D through the queue
//   5 HI LO            time moves on by HI * 256 + LO ticks
#include "daemon/core/event_loop.hpp"
#include "daemon/core/filter_daemon.hpp"
#include "daemon/core/log_reporter.hpp"
#include "daemon/sockets/local_sockets.hpp"

#include "tests/daemon_fakes.hpp"

#include "frontend/rules.hpp"
#include "frontend/runtime_sockets.hpp"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <span>
#include <sstream>

namespace {

constexpr const char *rules = "*filter\n"
                              ":INPUT ACCEPT [0:0]\n"
                              "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                              "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 5\n"
                              "-A INPUT -m veskorin ! --dst-id 1 -j VESKORIN --id 3 --dir dst\n"
                              "COMMIT\n";

// Rounds of the daemon's sockets that a peer's exchange may take before
// the daemon is taken to hang.
constexpr int most_rounds = 10'000;
constexpr std::int64_t second = 1'000'000'000;

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

veskorind::daemon_settings settings() {
  veskorind::daemon_settings made;
  made.rules_path = "rules";
  return made;
}

rule_set parsed_rules() {
  std::istringstream in(rules);
  diagnostics errors;
  rule_set set = parse_rules("rules", in, errors);
  if (!errors.empty())
    fail("the fuzz target's rules do not parse");
  return set;
}

// The runtime directory of this process, removed at its exit.
const std::string &runtime_dir() {
  static const std::string dir = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "veskorin-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      fail("cannot make a runtime directory");
    return pattern;
  }();
  static const bool removed_at_exit =
      std::atexit([] { std::filesystem::remove_all(runtime_dir()); }) == 0;
  (void)removed_at_exit;
  return dir;
}

class steps {
public:
  explicit steps(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return done() ? 0 : bytes_[at_++]; }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, bytes_.size() - at_);
    std::span<const std::uint8_t> piece = bytes_.subspan(at_, n);
    at_ += n;
    return piece;
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// `piece` over and over to `size` bytes; zeros when it is empty.
std::vector<std::uint8_t> repeated(std::span<const std::uint8_t> piece, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  if (!piece.empty())
    for (std::size_t i = 0; i < size; ++i)
      out[i] = piece[i % piece.size()];
  return out;
}

// A connection to one of the daemon's sockets, non-blocking.
class peer {
public:
  peer(const std::string &path, int type)
      : fd_(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Room for the longest datagram a step makes, sent whole.
    int room = 1 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
      fail("cannot connect to " + path + ": " + std::strerror(errno));
  }
  ~peer() { ::close(fd_); }
  peer(const peer &) = delete;
  peer &operator=(const peer &) = delete;
  [[nodiscard]] int fd() const { return fd_; }

private:
  int fd_;
};

// One input's daemon with its sockets, and the peers that speak to them.
class bed {
public:
  bed()
      : log_(log_text_), events_(veskorind::log_reporter(log_, true)),
        daemon_(settings(), clock_, *events_, log_) {
    static const rule_set set = parsed_rules();
    if (!daemon_.start(set, {}).empty())
      fail("the fuzz target's rules are refused");
    daemon_.bind(
        [this](std::span<const std::uint16_t>) {
          auto made = std::make_unique<daemon_bed::fake_queue>(queue_record_);
          made->endless = true;
          queue_ = made.get();
          return made;
        },
        std::vector<std::uint16_t>{0});
    veskorind::socket_settings settings;
    settings.runtime_dir = runtime_dir();
    settings.privileged = [this](const veskorind::peer_credentials &) {
      if (privileges_.empty())
        fail("a peer was accepted that did not connect");
      bool privileged = privileges_.front();
      privileges_.pop_front();
      return privileged;
    };
    request_timeout_ = settings.request_timeout;
    sockets_.emplace(daemon_, log_, std::move(settings));
    loop_.emplace(daemon_, log_);
    loop_->add_source(*sockets_);
  }

  // Closes the sockets and stops the daemon; what was left behind.
  std::string stop() {
    privileged_.reset();
    unprivileged_.reset();
    loop_.reset();
    sockets_.reset();
    return daemon_.stop();
  }

  void control(std::span<const std::uint8_t> datagram, bool privileged) {
    std::optional<peer> &from = privileged ? privileged_ : unprivileged_;
    if (!from) {
      privileges_.push_back(privileged);
      from.emplace(path(control_socket_name), SOCK_SEQPACKET);
    }
    if (::send(from->fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(datagram.size()))
      fail(std::string("a control datagram cannot be sent: ") + std::strerror(errno));
    // Every datagram is answered with one reply, a JSON object with a type.
    static char reply[65536];
    for (int round = 0;; ++round) {
      if (round == most_rounds)
        fail("a control datagram was never answered");
      serve();
      ssize_t n = ::recv(from->fd(), reply, sizeof reply, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        continue;
      if (n <= 0)
        fail("the daemon closed a control peer");
      nlohmann::json object = nlohmann::json::parse(
          std::string_view(reply, static_cast<std::size_t>(n)), nullptr, false);
      if (object.is_discarded() || !object.is_object() || !object.contains("type") ||
          !object["type"].is_string())
        fail("a control reply is not one JSON object with a type: " +
             std::string(reply, static_cast<std::size_t>(n)));
      bool records = datagram.size() >= record_size;
      if (object["type"] != (records && privileged ? "control" : "error"))
        fail("a control reply of the wrong type: " +
             std::string(reply, static_cast<std::size_t>(n)));
      return;
    }
  }

  void status(const std::vector<std::uint8_t> &request, bool ends_its_side) {
    peer asking(path(status_socket_name), SOCK_STREAM);
    std::size_t sent = 0;
    bool shut = false, timed_out = false;
    std::string answer;
    for (int round = 0, idle = 0;; ++round) {
      if (round == most_rounds)
        fail("a status peer was neither answered nor dropped");
      bool moved = false;
      if (sent < request.size()) {
        ssize_t n = ::send(asking.fd(), request.data() + sent, request.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          moved = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          sent = request.size(); // the daemon has closed its side
        }
      }
      if (sent == request.size() && ends_its_side && !shut) {
        (void)::shutdown(asking.fd(), SHUT_WR);
        shut = moved = true;
      }
      serve();
      char buffer[4096];
      ssize_t n = ::recv(asking.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        break; // the end of the answer
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        moved = true;
      }
      idle = moved ? 0 : idle + 1;
      // The daemon waits for more of the request: let its time run out;
      // or the answer waits for its user's next second of status work.
      if (idle == 3) {
        clock_.now += timed_out ? second : request_timeout_;
        daemon_.catch_up();
        serve();
        timed_out = true;
        idle = 0;
      }
    }
    check_answer(request, ends_its_side, answer);
  }

  void packet(u32 source) {
    queue_->add_batch(
        {daemon_bed::packet_input{.bytes = kernel::ipv4_packet(source, 0x0a000009, 17, 8)}});
    serve();
  }

  void advance(std::int64_t ticks) {
    clock_.move_ticks(ticks);
    daemon_.catch_up();
    serve();
  }

private:
  [[nodiscard]] std::string path(const char *name) const { return runtime_dir() + "/" + name; }

  // One turn of the loop: the queue (always ready), the sockets' peers,
  // then their upkeep.
  void serve() { (void)loop_->run_once(0); }

  // The answer is whole lines of JSON objects, the last one the end; a
  // request that is whole (a line, a full-length piece or all a peer sent
  // before ending its side) is answered.
  static void check_answer(const std::vector<std::uint8_t> &request, bool ended,
                           const std::string &answer) {
    std::string_view asked(reinterpret_cast<const char *>(request.data()),
                           std::min(request.size(), largest_status_request));
    bool whole = asked.find('\n') != std::string_view::npos ||
                 request.size() >= largest_status_request || (ended && !request.empty());
    if (answer.empty()) {
      if (whole)
        fail("a whole status request got no answer");
      return;
    }
    if (answer.back() != '\n')
      fail("a status answer ends inside a line:\n" + answer);
    std::istringstream lines(answer);
    bool end_seen = false;
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
      if (end_seen || object.is_discarded() || !object.is_object() || !object.contains("type") ||
          !object["type"].is_string())
        fail("a status answer line is not one JSON object with a type after which more may "
             "come:\n" +
             line);
      end_seen = object["type"] == "end";
    }
    if (!end_seen)
      fail("a status answer has no end line:\n" + answer);
  }

  std::ostringstream log_text_;
  veskorind::logger log_;
  std::unique_ptr<filter_observer> events_;
  daemon_bed::fake_clock clock_;
  veskorind::filter_daemon daemon_;
  daemon_bed::queue_record queue_record_;
  daemon_bed::fake_queue *queue_ = nullptr;
  std::int64_t request_timeout_ = 0;
  std::deque<bool> privileges_; // of the control peers that connect, in order
  std::optional<veskorind::local_sockets> sockets_;
  std::optional<veskorind::event_loop> loop_;
  std::optional<peer> privileged_, unprivileged_;
};

void run(bed &daemon, steps &input) {
  while (!input.done()) {
    switch (std::uint8_t kind = input.byte(); kind % 6) {
    case 0:
    case 1:
      daemon.control(input.take(input.byte()), kind % 6 == 0);
      break;
    case 2: {
      std::uint8_t size = input.byte();
      std::span<const std::uint8_t> piece = input.take(input.byte());
      daemon.control(repeated(piece, (size % 128 + 1) * std::size_t{1024}), size < 128);
      break;
    }
    case 3: {
      std::uint8_t how = input.byte();
      std::span<const std::uint8_t> piece = input.take(input.byte());
      daemon.status(repeated(piece, piece.size() * (how / 2 + 1)), how % 2 == 0);
      break;
    }
    case 4: {
      u32 source = 0;
      for (std::uint8_t b : input.take(4))
        source = source << 8 | b;
      daemon.packet(source);
      break;
    }
    case 5: {
      std::int64_t ticks = std::int64_t{input.byte()} << 8;
      ticks |= input.byte();
      daemon.advance(ticks);
      break;
    }
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string left;
  {
    bed daemon;
    steps input({data, size});
    run(daemon, input);
    left = daemon.stop();
  }
  if (!left.empty())
    fail("left behind after the daemon stopped:\n" + left);
  return 0;
}
