// status_test/<path>/<entries>: a `test` of one address asked of a running
// daemon, in a list of 10^5 entries and in one of 10^6 beside it, in the
// same daemon, the same process and the same run. The daemon's loop runs
// on a thread of its own and waits on its sockets, as veskorind does.
//
//   call     the command's own request (`query_status` with the test
//            alone): connect, send, the daemon's wake-up, its answer read
//            and parsed to its end
//   command  `veskorin test -q LIST ADDR` as a process: start, the same
//            call, exit
//   command_start/0  `veskorin --version` as a process: the command's
//            start and exit alone, the part of `command` that no list
//            changes
//
// The addresses cycle through the list, half of them in an entry and
// half between two; every answer is checked against that. Repetitions
// are interleaved by default (the flags below come before the caller's,
// which override them).
#include "client/daemon_client.hpp"
#include "client/messages.hpp"
#include "daemon/core/event_loop.hpp"
#include "daemon/core/log.hpp"
#include "daemon/sockets/local_sockets.hpp"

#include "frontend/address.hpp"
#include "frontend/control.hpp"
#include "frontend/rules.hpp"
#include "kernel/host.hpp"
#include "tests/daemon_fakes.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>

extern char **environ;

namespace {

// Each list's entries are /31 ranges, one every 4 addresses from its base.
struct test_list {
  u32 id;
  u32 base;
  std::size_t entries;
};
constexpr test_list lists[] = {{2, 0x0b000000u, 100'000}, {3, 0x0c000000u, 1'000'000}};

const test_list &list_of(std::size_t entries) {
  return entries == lists[0].entries ? lists[0] : lists[1];
}

// The k-th address asked of `list`: every second one lies in an entry (an
// offset of 0 from an entry's low), the others in the gap after one (an
// offset of 2). A stride prime to the list's size spreads the calls over
// the whole tree.
u32 asked(const test_list &list, std::size_t k) {
  constexpr std::size_t stride = 7919;
  std::size_t slot = k * stride % (2 * list.entries);
  return list.base + static_cast<u32>(slot * 2);
}
bool held(const test_list &list, u32 address) {
  return (address - list.base) % 4 == 0;
}

std::string control_lines() {
  std::string lines;
  for (const test_list &list : lists)
    for (std::size_t i = 0; i < list.entries; ++i)
      lines += fmt::format("add {} {}/31\n", list.id,
                           format_address(list.base + static_cast<u32>(i * 4)));
  return lines;
}

veskorind::daemon_settings settings() {
  veskorind::daemon_settings made;
  made.rules_path = "rules";
  return made;
}

class null_reporter final : public filter_observer {
public:
  void control_sent(std::uint64_t, std::span<const record>) override {}
  void notification(std::uint64_t, std::span<const record>) override {}
  void kernel_log(std::uint64_t, std::string_view) override {}
  void summary(const filter_summary &) override {}
};

// One daemon for the process, its lists filled, its sockets in a
// directory of its own, its loop on a thread that waits on them. The
// queue has a descriptor that never becomes ready: no packets come.
struct running_daemon {
  running_daemon() : log(log_text), daemon(settings(), clock, reports, log) {
    std::istringstream rules_text("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -m veskorin --src-id 2 "
                                  "-j DROP\nCOMMIT\n");
    diagnostics errors;
    rule_set rules = parse_rules("rules", rules_text, errors);
    std::istringstream control_text(control_lines());
    std::vector<control_datagram> control =
        group_by_time(parse_control("control", control_text, control_times::refused, errors));
    if (!errors.empty() || !daemon.start(std::move(rules), control).empty())
      std::abort();
    queue_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    daemon.bind(
        [this](std::span<const std::uint16_t>) {
          auto made = std::make_unique<daemon_bed::fake_queue>(queue_record);
          made->endless = true;
          made->set_fd(queue_fd);
          return made;
        },
        std::vector<std::uint16_t>{0});
    std::string dir = (std::filesystem::temp_directory_path() / "veskorin-bench-XXXXXX").string();
    if (queue_fd < 0 || ::mkdtemp(dir.data()) == nullptr)
      std::abort();
    runtime_dir = dir;
    veskorind::socket_settings socket_settings;
    socket_settings.runtime_dir = dir;
    socket_settings.privileged = [](const veskorind::peer_credentials &) { return true; };
    // The clock stands still here: a second's budget of status work
    // would never come back.
    socket_settings.status_pieces_per_second = std::numeric_limits<std::size_t>::max();
    sockets.emplace(daemon, log, socket_settings);
    loop_thread = std::thread([this] { run_loop(); });
  }
  ~running_daemon() {
    stop = true;
    loop_thread.join();
    sockets.reset();
    (void)daemon.stop();
    ::close(queue_fd);
    std::filesystem::remove_all(runtime_dir);
  }

  // The loop is made on its own thread, a processor of the stand-in,
  // whose signals it takes; it looks at `stop` every 20 ms when nothing
  // comes.
  void run_loop() {
    const kernel::processor cpu;
    veskorind::event_loop loop(daemon, log);
    loop.add_source(*sockets);
    while (!stop)
      (void)loop.run_once(20);
  }

  daemon_bed::fake_clock clock;
  null_reporter reports;
  std::ostringstream log_text;
  veskorind::logger log;
  veskorind::filter_daemon daemon;
  daemon_bed::queue_record queue_record;
  int queue_fd = -1;
  std::optional<veskorind::local_sockets> sockets;
  std::string runtime_dir;
  std::atomic<bool> stop = false;
  std::thread loop_thread;
};

running_daemon &daemon_running() {
  static running_daemon d;
  return d;
}

// Whether the daemon's answer to (list, address) is the one expected.
bool call(const running_daemon &d, const test_list &list, u32 address) {
  status_query query;
  query.lists = false;
  list_request more;
  more.test = std::pair{list.id, address};
  std::optional<address_test_answer> answer;
  bool unreachable = false;
  std::string problem = query_status(
      d.runtime_dir, query, more,
      [&answer](const nlohmann::ordered_json &line) {
        if (line.value("type", "") == "test")
          answer = line.get<address_test_answer>();
      },
      unreachable);
  return problem.empty() && answer && answer->entry.has_value() == held(list, address);
}

void status_test_call(benchmark::State &state) {
  const running_daemon &d = daemon_running();
  const test_list &list = list_of(static_cast<std::size_t>(state.range(0)));
  std::size_t k = 0;
  for (auto _ : state) {
    u32 address = asked(list, k++);
    if (!call(d, list, address)) {
      state.SkipWithError(fmt::format("wrong answer for {}", format_address(address)).c_str());
      break;
    }
  }
}

// The command's exit status with `arguments`: for a test 0 found, 1 not
// found; -1 when it did not run or exit.
int command(std::vector<std::string> arguments) {
  std::string program = VESKORIN_COMMAND;
  std::vector<char *> argv{program.data()};
  for (std::string &argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  // What it prints is not the benchmark's output; what it says on its
  // standard error still shows.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

void status_test_command(benchmark::State &state) {
  const running_daemon &d = daemon_running();
  const test_list &list = list_of(static_cast<std::size_t>(state.range(0)));
  std::size_t k = 0;
  for (auto _ : state) {
    u32 address = asked(list, k++);
    int exit = command({"test", "-q", std::to_string(list.id), format_address(address),
                        "--runtime-dir", d.runtime_dir});
    if (exit != (held(list, address) ? 0 : 1)) {
      state.SkipWithError(fmt::format("wrong exit for {}", format_address(address)).c_str());
      break;
    }
  }
}

void status_test_command_start(benchmark::State &state) {
  for (auto _ : state)
    if (command({"--version"}) != 0) {
      state.SkipWithError("veskorin --version failed");
      break;
    }
}

BENCHMARK(status_test_call)
    ->Name("status_test/call")
    ->Arg(static_cast<std::int64_t>(lists[0].entries))
    ->Arg(static_cast<std::int64_t>(lists[1].entries))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(status_test_command)
    ->Name("status_test/command")
    ->Arg(static_cast<std::int64_t>(lists[0].entries))
    ->Arg(static_cast<std::int64_t>(lists[1].entries))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(status_test_command_start)
    ->Name("status_test/command_start")
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
  // The command reads no names file.
  ::setenv("VESKORIN_NAMES", "", 1);
  std::vector<char *> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=7",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (std::string &flag : defaults)
    args.push_back(flag.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data()))
    return 1;
  (void)daemon_running();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
