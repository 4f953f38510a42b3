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
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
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
inline const std::string lists_file = std::string(VESKORIN_SOURCE_DIR) + "/dist/start.ctl";

// Why the bed cannot run here, or "".
inline std::string missing_means() {
  if (::geteuid() != 0)
    return "needs root: each router's veskorind binds a packet queue in a network namespace";
  if (nats_server.empty() || !fs::exists(nats_server))
    return "nats-server is not installed (scripts/deps.sh installs it)";
  return "";
}

// The port a loopback TCP socket bound to `port` now holds (0: any free
// one), or -1 when it cannot be bound.
inline int bound_port(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  int found = -1;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    found = ntohs(address.sin_port);
  ::close(fd);
  return found;
}

// A loopback TCP port that nobody listens on now, below the range from
// which the kernel picks the local ports of outgoing connections: a port of
// that range may be given to another test's connection before the server
// that was meant to listen on it binds it. Picked at random, so that tests
// running at the same time rarely pick the same one.
inline int free_port() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below(10000, std::max(10001, ephemeral_low - 1));
  for (int attempt = 0; attempt < 1000; ++attempt)
    if (int port = bound_port(below(pick)); port > 0)
      return port;
  return bound_port(0);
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

  // Sends `signal` alone (SIGSTOP, SIGCONT).
  void signal(int signal) const {
    if (pid_ > 0)
      ::kill(pid_, signal);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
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
  // Stopped, it holds its connections and answers nothing, as a node cut
  // off by a partition does; then goes on.
  void pause() { process_.signal(SIGSTOP); }
  void resume() { process_.signal(SIGCONT); }
  void add_arguments(std::vector<std::string> extra) { extra_ = std::move(extra); }

  [[nodiscard]] std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int port() const { return port_; }

private:
  std::string dir_, name_;
  int port_, cluster_port_;
  std::vector<int> routes_;
  std::vector<std::string> extra_;
  child process_;
};

// How often `what` occurs in `text`.
inline std::size_t count_of(const std::string &text, const std::string &what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    count++;
  return count;
}

// A TCP relay from a loopback port to the server, which can cut every
// connection and refuse new ones for a while: a partition between one
// router and the server.
class relay {
public:
  relay(int listen_port, int server_port) : listen_port_(listen_port), server_port_(server_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(listen_port);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~relay() {
    stop_ = true;
    thread_.join();
    close_all();
    ::close(listener_);
  }
  void cut(bool cut) { cut_ = cut; }
  [[nodiscard]] int port() const { return listen_port_; }

private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }
  void close_all() {
    for (auto [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    pairs_.clear();
  }
  void run() {
    char buffer[65536];
    while (!stop_) {
      if (cut_)
        close_all();
      std::vector<pollfd> waits{{.fd = listener_, .events = POLLIN, .revents = 0}};
      for (auto [a, b] : pairs_) {
        waits.push_back({.fd = a, .events = POLLIN, .revents = 0});
        waits.push_back({.fd = b, .events = POLLIN, .revents = 0});
      }
      ::poll(waits.data(), waits.size(), 20);
      // A pair accepted below was not polled: it is read on the next turn.
      std::size_t polled = pairs_.size();
      if (waits[0].revents & POLLIN) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0 && cut_) {
          ::close(client);
        } else if (client >= 0) {
          int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address = loopback(server_port_);
          if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            pairs_.emplace_back(client, server);
          } else {
            ::close(client);
            ::close(server);
          }
        }
      }
      std::vector<std::size_t> broken;
      for (std::size_t i = 0; i < polled; ++i)
        for (int side = 0; side < 2; ++side) {
          const pollfd &wait = waits[1 + 2 * i + side];
          if (!(wait.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
          int to = side == 0 ? pairs_[i].second : pairs_[i].first;
          ssize_t n = ::recv(wait.fd, buffer, sizeof buffer, 0);
          if (n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
            broken.push_back(i);
        }
      std::sort(broken.begin(), broken.end());
      broken.erase(std::unique(broken.begin(), broken.end()), broken.end());
      for (auto i = broken.rbegin(); i != broken.rend(); ++i) {
        ::close(pairs_[*i].first);
        ::close(pairs_[*i].second);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*i));
      }
    }
  }

  int listen_port_, server_port_;
  int listener_ = -1;
  std::atomic<bool> stop_{false}, cut_{false};
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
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
  // Through `servers` when given (a relay), otherwise the servers the
  // router was made with. Three routers need no spread of their full
  // readings over seconds: theirs start within half of one, unless the
  // options say otherwise.
  void start_bridge(const std::string &servers = "") {
    std::vector<std::string> args{bridge_program,
                                  "--server",
                                  servers.empty() ? servers_ : servers,
                                  "--router",
                                  name_,
                                  "--lists",
                                  "2",
                                  "--runtime-dir",
                                  runtime_dir()};
    if (std::find(bridge_options_.begin(), bridge_options_.end(), "--full-read-delay") ==
        bridge_options_.end())
      args.insert(args.end(), {"--full-read-delay", "0.5"});
    args.insert(args.end(), bridge_options_.begin(), bridge_options_.end());
    bridge_.start(args, dir_ + "/bridge.log");
  }
  // Options every later start of the bridge is given too.
  void bridge_options(std::vector<std::string> options) { bridge_options_ = std::move(options); }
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
  std::string name_, servers_, start_lists_, dir_, netns_;
  std::vector<std::string> bridge_options_;
  child daemon_, bridge_;
};

} // namespace fleet_bed
