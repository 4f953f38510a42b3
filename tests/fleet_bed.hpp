// The fleet's test bed: NATS servers with JetStream on loopback ports in
// a temporary directory, and routers, each a real veskorind in a network
// namespace of its own (its queue 0 gets a packet only where a test adds
// a queue rule) with its veskorin-bridge, all as child processes that the
// bed ends when the test does.
#pragma once

#include "bridge/fleet_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace fleet_bed {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string veskorind = VESKORIND_PATH;
inline const std::string veskorin = VESKORIN_PATH;
inline const std::string bridge_program = BRIDGE_PATH;
inline const std::string nats_server = NATS_SERVER_PATH;
inline const std::string rules_file = std::string(VESKORIN_SOURCE_DIR) + "/dist/rules.txt";
inline const std::string lists_file = std::string(VESKORIN_SOURCE_DIR) + "/dist/lists.txt";

// Why the bed cannot run here, or "".
inline std::string missing_means() {
  if (::geteuid() != 0)
    return "needs root: each router's veskorind binds a packet queue in a network namespace";
  if (nats_server.empty() || !fs::exists(nats_server))
    return "nats-server is not installed (scripts/deps.sh installs it)";
  return "";
}

// A loopback TCP port that nobody listens on now.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Waits up to `limit` for `holds`; whether it came to hold.
inline bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds())
      return true;
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process whose stdout and stderr go to `log`.
class child {
public:
  child() = default;
  child(const std::vector<std::string> &args, const std::string &log) { start(args, log); }
  child(const child &) = delete;
  child &operator=(const child &) = delete;
  ~child() { stop(SIGKILL); }

  void start(const std::vector<std::string> &args, const std::string &log) {
    stop(SIGKILL);
    log_ = log;
    std::vector<char *> argv;
    for (const std::string &arg : args)
      argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  // Sends `signal` and waits for the end; the exit status, or -1.
  int stop(int signal = SIGTERM) {
    if (pid_ <= 0)
      return -1;
    ::kill(pid_, signal);
    return wait();
  }

  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  [[nodiscard]] bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  [[nodiscard]] std::string log() const { return read_text(log_); }

private:
  pid_t pid_ = -1;
  std::string log_;
};

struct result {
  int status = -1;
  std::string out;
};

// Runs a command to its end; its stdout and stderr together.
inline result run(const std::vector<std::string> &args, const std::string &work) {
  std::string log = work + "/command.out";
  fs::remove(log);
  child command(args, log);
  int status = command.wait();
  return result{.status = status, .out = read_text(log)};
}

inline std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

struct temp_dir {
  std::string path;
  explicit temp_dir(const std::string &name) {
    path =
        (fs::temp_directory_path() / ("fleet-" + std::to_string(::getpid()) + "-" + name)).string();
    fs::remove_all(path);
    fs::create_directories(path);
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  ~temp_dir() { fs::remove_all(path); }
};

// One server of JetStream, alone or as a node of a cluster.
class nats_node {
public:
  nats_node(std::string dir, std::string name, int port, int cluster_port, std::vector<int> routes)
      : dir_(std::move(dir)), name_(std::move(name)), port_(port), cluster_port_(cluster_port),
        routes_(std::move(routes)) {}

  // Whether it came to answer on its port.
  [[nodiscard]] bool start() {
    std::vector<std::string> args{
        nats_server,           "-js", "-a",  "127.0.0.1", "-p",
        std::to_string(port_), "-n",  name_, "-sd",       dir_ + "/" + name_};
    if (cluster_port_ != 0) {
      std::string routes;
      for (int port : routes_)
        routes +=
            (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(port);
      args.insert(args.end(),
                  {"--cluster_name", "fleet", "--cluster",
                   "nats://127.0.0.1:" + std::to_string(cluster_port_), "--routes", routes});
    }
    args.insert(args.end(), extra_.begin(), extra_.end());
    process_.start(args, dir_ + "/" + name_ + ".log");
    return eventually([&] { return port_answers(port_); });
  }
  [[nodiscard]] std::string log() const { return process_.log(); }
  void kill() { process_.stop(SIGKILL); }
  void add_arguments(std::vector<std::string> extra) { extra_ = std::move(extra); }

  [[nodiscard]] std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

private:
  std::string dir_, name_;
  int port_, cluster_port_;
  std::vector<int> routes_;
  std::vector<std::string> extra_;
  child process_;
};

// One router: a network namespace, its daemon and its bridge.
class router {
public:
  router(const std::string &work, std::string name, std::string servers,
         std::string start_lists = lists_file)
      : name_(std::move(name)), servers_(std::move(servers)), start_lists_(std::move(start_lists)),
        dir_(work + "/" + name_), netns_("vkf" + std::to_string(::getpid()) + name_) {
    fs::create_directories(dir_);
    (void)run({"ip", "netns", "add", netns_}, dir_);
    (void)run({"ip", "netns", "exec", netns_, "ip", "link", "set", "lo", "up"}, dir_);
  }
  ~router() {
    bridge_.stop(SIGKILL);
    daemon_.stop(SIGKILL);
    (void)run({"ip", "netns", "del", netns_}, dir_);
  }

  // Whether the daemon came to answer on its status socket.
  [[nodiscard]] bool start_daemon() {
    daemon_.start({"ip", "netns", "exec", netns_, veskorind, "--rules", rules_file, "--control",
                   start_lists_, "--runtime-dir", runtime_dir()},
                  dir_ + "/daemon.log");
    return eventually([&] { return fs::exists(runtime_dir() + "/status"); });
  }
  void start_bridge() {
    bridge_.start({bridge_program, "--server", servers_, "--router", name_, "--lists", "2",
                   "--runtime-dir", runtime_dir()},
                  dir_ + "/bridge.log");
  }
  // Waits for the bridge's next reconciliation after `seen` of them.
  [[nodiscard]] bool reconciled(std::size_t seen, std::chrono::milliseconds limit = 15s) const {
    return eventually([&] { return reconciliations() > seen; }, limit);
  }
  [[nodiscard]] std::size_t reconciliations() const {
    return count_of(bridge_.log(), "info: reconciled lists");
  }
  [[nodiscard]] std::size_t control_datagrams() const {
    return count_of(daemon_.log(), "control datagram of");
  }

  // The static entries of the managed list 2, as the daemon tells them.
  [[nodiscard]] std::vector<std::string> managed() const {
    result saved = run({veskorin, "status", "--save", "--runtime-dir", runtime_dir()}, dir_);
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(saved.out))
      if (line.starts_with("add 2 "))
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Runs `command` inside the router's namespace.
  [[nodiscard]] result inside(std::vector<std::string> command) const {
    command.insert(command.begin(), {"ip", "netns", "exec", netns_});
    return run(command, dir_);
  }

  child &daemon() { return daemon_; }
  child &bridge() { return bridge_; }
  [[nodiscard]] const std::string &name() const { return name_; }
  [[nodiscard]] std::string runtime_dir() const { return dir_ + "/run"; }

private:
  static std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      count++;
    return count;
  }

  std::string name_, servers_, start_lists_, dir_, netns_;
  child daemon_, bridge_;
};

} // namespace fleet_bed
