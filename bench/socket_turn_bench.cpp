// socket_turn/<path>: one turn's budget of control records, a datagram of
// 3276 records (alternately ADD and DEL of the same new ranges) into a
// list of 10^5 entries, taken from a peer by the daemon's control socket
// in one turn of its loop (read, handed to the module, answered), against
// the same datagrams sent straight to the module's netlink socket; time
// per datagram. The daemon's turn is the time the loop is away from the
// queue for one turn of control records.
#include "daemon/core/event_loop.hpp"
#include "daemon/core/log.hpp"
#include "daemon/sockets/local_sockets.hpp"
#include "daemon/sockets/status_report.hpp"

#include "frontend/control.hpp"
#include "frontend/list_snapshot.hpp"
#include "frontend/records.hpp"
#include "frontend/rules.hpp"
#include "frontend/runtime_sockets.hpp"
#include "tests/daemon_fakes.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

namespace {

constexpr std::size_t existing = 100'000;
constexpr std::size_t records = largest_control_datagram / record_size;
constexpr u32 list_id = 2;

class null_reporter final : public filter_observer {
public:
  void control_sent(std::uint64_t, std::span<const record>) override {}
  void notification(std::uint64_t, std::span<const record>) override {}
  void kernel_log(std::uint64_t, std::string_view) override {}
  void summary(const filter_summary &) override {}
};

veskorind::daemon_settings settings() {
  veskorind::daemon_settings made;
  made.rules_path = "rules";
  return made;
}

// The datagrams: ADD and DEL of the same ranges, outside the list's.
std::vector<std::vector<std::uint8_t>> add_and_del() {
  std::vector<record> adds, dels;
  for (u32 i = 0; i < records; ++i) {
    u32 low = 0xc0000000u + i * 4;
    adds.push_back(
        record{.op = VESKORIN_OP_ADD, .id = list_id, .low = low, .high = low + 1, .expiry = 0});
    dels.push_back(
        record{.op = VESKORIN_OP_DEL, .id = list_id, .low = low, .high = low + 1, .expiry = 0});
  }
  return {encode_native(adds), encode_native(dels)};
}

// One daemon for the process: its list filled, its sockets in a directory
// of its own, and one control peer connected.
struct daemon_under_test {
  daemon_under_test()
      : log(log_text), daemon(settings(), clock, reports, log), datagrams(add_and_del()) {
    std::istringstream rules_text("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -m veskorin --src-id 2 "
                                  "-j DROP\nCOMMIT\n");
    diagnostics errors;
    rule_set rules = parse_rules("rules", rules_text, errors);
    std::string lines;
    for (std::size_t i = 0; i < existing; ++i) {
      auto low = static_cast<u32>(0x0b000000u + i * 4);
      lines += fmt::format("add 2 {}.{}.{}.{}/31\n", low >> 24, low >> 16 & 255, low >> 8 & 255,
                           low & 255);
    }
    std::istringstream control_text(lines);
    std::vector<control_datagram> control =
        group_by_time(parse_control("control", control_text, control_times::refused, errors));
    if (!errors.empty() || !daemon.start(std::move(rules), control).empty())
      std::abort();
    daemon.bind(
        [this](std::span<const std::uint16_t>) {
          auto made = std::make_unique<daemon_bed::fake_queue>(queue_record);
          made->endless = true;
          return made;
        },
        std::vector<std::uint16_t>{0});
    std::string dir = (std::filesystem::temp_directory_path() / "veskorin-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr)
      std::abort();
    runtime_dir = dir;
    veskorind::socket_settings settings;
    settings.runtime_dir = dir;
    settings.privileged = [](const veskorind::peer_credentials &) { return true; };
    // The clock stands still here: a second's budget of status work
    // would never come back.
    settings.status_pieces_per_second = std::numeric_limits<std::size_t>::max();
    sockets.emplace(daemon, log, settings);
    direct = daemon.module().open_socket(net_admin_caps);
    peer = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int room = 1 << 20;
    (void)::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir + "/" + control_socket_name;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(peer, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
      std::abort();
  }
  ~daemon_under_test() {
    ::close(peer);
    direct.reset();
    sockets.reset();
    (void)daemon.stop();
    std::filesystem::remove_all(runtime_dir);
  }

  daemon_bed::fake_clock clock;
  null_reporter reports;
  std::ostringstream log_text;
  veskorind::logger log;
  veskorind::filter_daemon daemon;
  daemon_bed::queue_record queue_record;
  std::optional<veskorind::local_sockets> sockets;
  std::unique_ptr<kernel::user_socket> direct;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::string runtime_dir;
  int peer = -1;
};

daemon_under_test &under_test() {
  static daemon_under_test d;
  return d;
}

void socket_turn_daemon(benchmark::State &state) {
  daemon_under_test &d = under_test();
  veskorind::event_loop loop(d.daemon, d.log);
  loop.add_source(*d.sockets);
  char reply[65536];
  std::size_t i = 0;
  std::uint64_t before = d.sockets->counters().control_datagrams;
  for (auto _ : state) {
    const std::vector<std::uint8_t> &datagram = d.datagrams[i++ % 2];
    if (::send(d.peer, datagram.data(), datagram.size(), 0) < 0)
      std::abort();
    // One turn: the loop finds the datagram, takes it whole, answers it
    // (the first one's turn comes after the turn that accepts the peer).
    for (int turns = 0; ::recv(d.peer, reply, sizeof reply, MSG_DONTWAIT) <= 0; ++turns) {
      if (turns == 2) {
        state.SkipWithError("a datagram was not answered in its turn");
        break;
      }
      (void)loop.run_once(-1);
    }
  }
  if (d.sockets->counters().control_datagrams - before != i)
    state.SkipWithError("the daemon did not take one datagram per turn");
  state.counters["records_per_turn"] = static_cast<double>(records);
  state.SetItemsProcessed(static_cast<std::int64_t>(i * records));
}

void socket_turn_module(benchmark::State &state) {
  daemon_under_test &d = under_test();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t> &datagram = d.datagrams[i++ % 2];
    d.daemon.catch_up();
    benchmark::DoNotOptimize(d.direct->send(datagram));
  }
  state.counters["records_per_turn"] = static_cast<double>(records);
  state.SetItemsProcessed(static_cast<std::int64_t>(i * records));
}

// What one piece of a status walk does under the module's lock: 256
// entries of the list copied (the walk as the daemon runs it), against
// the same entries written as JSON while the lock is held (the walk
// before); time per piece, which is how long the packet path waits.
class copying_walker final : public list_walker {
public:
  void start(u32, u32) override {}
  void entry(const entry_snapshot &entry) override { copied.push_back(entry); }
  void end() override {}
  std::vector<entry_snapshot> copied;
};

class writing_walker final : public list_walker {
public:
  void start(u32, u32) override {}
  void entry(const entry_snapshot &entry) override {
    text += fmt::format("{{\"low\":\"{}\",\"high\":\"{}\",\"dynamic\":{},\"ticks_left\":null}},",
                        entry.low, entry.high, entry.dynamic);
  }
  void end() override {}
  std::string text;
};

template <typename Walker> void status_piece(benchmark::State &state) {
  (void)under_test();
  list_cursor at;
  at.list = at.until = list_id;
  for (auto _ : state) {
    Walker walker;
    walk_lists(at, walker, veskorind::status_stream::entries_per_piece);
    benchmark::DoNotOptimize(walker);
    if (at.done)
      at = list_cursor{
          .list = list_id, .in_list = false, .last = {}, .done = false, .until = list_id};
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(veskorind::status_stream::entries_per_piece));
}

// A test request end to end through the status socket, beside the list
// of 10^5 entries: connect, send, the loop's turns, the answer read to
// its end.
void status_test_request(benchmark::State &state) {
  daemon_under_test &d = under_test();
  veskorind::event_loop loop(d.daemon, d.log);
  loop.add_source(*d.sockets);
  const std::string path = d.runtime_dir + "/" + status_socket_name;
  const std::string request = R"({"test":{"list":2,"address":"11.0.0.1"}})"
                              "\n";
  char answer[65536];
  std::size_t bytes = 0;
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0)
      std::abort();
    for (int turns = 0;; ++turns) {
      ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      if (n == 0)
        break;
      if (n > 0)
        bytes += static_cast<std::size_t>(n);
      else if (turns > 100) {
        state.SkipWithError("the test request was not answered");
        break;
      } else
        (void)loop.run_once(-1);
    }
    ::close(fd);
    (void)loop.run_once(0); // the close taken
  }
  state.counters["answer_bytes"] =
      static_cast<double>(bytes) /
      static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

BENCHMARK(status_piece<copying_walker>)->Name("status_piece/copied")->Unit(benchmark::kMicrosecond);
BENCHMARK(status_piece<writing_walker>)
    ->Name("status_piece/written_under_lock")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(status_test_request)->Name("status_test/daemon")->Unit(benchmark::kMicrosecond);

// An even count of iterations leaves the list as it was.
BENCHMARK(socket_turn_daemon)
    ->Name("socket_turn/daemon")
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(socket_turn_module)
    ->Name("socket_turn/module")
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
