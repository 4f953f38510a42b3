#include "daemon/core/queue_rule_reader.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

extern char **environ;

namespace veskorind {

namespace {

// Where Debian and others install the commands.
const char *installed(std::initializer_list<const char *> paths) {
  for (const char *path : paths)
    if (::access(path, X_OK) == 0)
      return path;
  return nullptr;
}

struct command_output {
  std::string text;
  std::string failure; // "" when the command ran and exited 0
};

// Runs `argv` (argv[0] an absolute path) and returns what it printed.
command_output run_command(const std::vector<const char *> &argv) {
  command_output out;
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) < 0) {
    out.failure = fmt::format("pipe failed: {}", std::strerror(errno));
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The command gets none of the daemon's other descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with no signal held (the daemon's threads hold them).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  std::vector<char *> args;
  for (const char *arg : argv)
    args.push_back(const_cast<char *>(arg));
  args.push_back(nullptr);
  int error = posix_spawn(&child, argv[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_ends[1]);
  if (error != 0) {
    ::close(pipe_ends[0]);
    out.failure = fmt::format("{} cannot be run: {}", argv[0], std::strerror(error));
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + command_timeout;
  std::array<char, 65536> chunk;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable{pipe_ends[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      out.failure = fmt::format("{} did not finish in {} s", argv[0], command_timeout.count());
      break;
    }
    ssize_t got = ::read(pipe_ends[0], chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    if (out.text.size() + static_cast<std::size_t>(got) > largest_listing) {
      out.failure = fmt::format("{} printed more than {} MiB", argv[0], largest_listing >> 20);
      break;
    }
    out.text.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  if (!out.failure.empty())
    ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (out.failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    out.failure = fmt::format("{} failed ({})", argv[0],
                              WIFEXITED(status) ? fmt::format("exit {}", WEXITSTATUS(status))
                                                : fmt::format("signal {}", WTERMSIG(status)));
  return out;
}

std::string queue_names(std::span<const std::uint16_t> queues) {
  std::string text;
  for (std::uint16_t queue : queues)
    text += fmt::format("{}{}", text.empty() ? "" : ", ", queue);
  return text;
}

} // namespace

queue_rule_count read_queue_rules(std::span<const std::uint16_t> queues) {
  queue_rule_count count;
  std::string failures;
  const char *nft = installed({"/usr/sbin/nft", "/sbin/nft"});
  const char *iptables = installed({"/usr/sbin/iptables-save", "/sbin/iptables-save"});
  if (nft == nullptr && iptables == nullptr) {
    count.problem = "neither nft nor iptables-save is installed";
    return count;
  }
  if (nft != nullptr) {
    command_output listed = run_command({nft, "-j", "-t", "list", "ruleset"});
    if (listed.failure.empty())
      add_count(count, count_nft_rules(listed.text, queues));
    else
      failures = listed.failure;
  }
  if (iptables != nullptr) {
    command_output saved = run_command({iptables, "-c"});
    if (saved.failure.empty())
      add_count(count, count_iptables_rules(saved.text, queues));
    else
      failures += (failures.empty() ? "" : "; ") + saved.failure;
  }
  if (count.rules == 0 && count.problem.empty())
    count.problem =
        failures.empty()
            ? fmt::format("no nftables or iptables rule sends packets to queue {} alone",
                          queue_names(queues))
            : failures;
  return count;
}

queue_rule_reader::queue_rule_reader(filter_daemon &daemon, std::vector<std::uint16_t> queues,
                                     std::chrono::milliseconds interval, read_fn read)
    : daemon_(daemon), queues_(std::move(queues)), interval_(interval), read_(std::move(read)) {
  ready_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ready_ < 0)
    throw std::runtime_error(fmt::format("eventfd failed: {}", std::strerror(errno)));
  // Signals belong to the loop's thread.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

queue_rule_reader::~queue_rule_reader() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  ::close(ready_);
}

void queue_rule_reader::run() {
  std::unique_lock hold(lock_);
  while (!stopping_) {
    hold.unlock();
    queue_rule_count count = read_(queues_);
    hold.lock();
    newest_ = std::move(count);
    std::uint64_t one = 1;
    (void)::write(ready_, &one, sizeof one);
    wake_.wait_for(hold, interval_, [this] { return stopping_; });
  }
}

std::uint64_t queue_rule_reader::verdicts() const {
  std::uint64_t sum = 0;
  for (const auto &[number, stats] : daemon_.stats())
    sum += stats.packets;
  return sum;
}

void queue_rule_reader::handle() {
  std::uint64_t readings = 0;
  (void)::read(ready_, &readings, sizeof readings);
  std::optional<queue_rule_count> count;
  {
    std::lock_guard hold(lock_);
    count.swap(newest_);
  }
  if (!count)
    return;
  const std::uint64_t judged = verdicts();
  queue_rule_status status{.read = true, .count = *count};
  if (!count->problem.empty()) {
    base_.reset();
  } else {
    if (!base_ || count->packets < base_->first || judged < base_->second)
      base_.emplace(count->packets, judged);
    status.count.packets = count->packets - base_->first;
    status.verdicts = judged - base_->second;
  }
  daemon_.set_queue_rule(std::move(status));
}

} // namespace veskorind
