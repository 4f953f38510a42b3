// `veskorin monitor`: joins the daemon's notifications and prints each
// datagram as a replay prints notifications, led by the wall-clock time.
// The tick is the daemon's: asked for once through the status socket,
// then followed on this machine's monotonic clock, as the daemon follows
// it (within a tick; left out when status cannot be asked).
#include "tools/daemon_commands.hpp"
#include "tools/subcommand.hpp"

#include "frontend/address.hpp"
#include "frontend/records.hpp"
#include "frontend/words.hpp"

#include "client/daemon_client.hpp"
#include "report/list_names.hpp"
#include "report/report.hpp"
#include "tools/list_text.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <memory>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using steady = std::chrono::steady_clock;

std::string wall_clock_now() {
  auto now = std::chrono::system_clock::now();
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(now)), millis);
}

status_query counters_alone() {
  status_query query;
  query.lists = false;
  return query;
}

// The daemon's tick now, and its kernel's tick counter, from what it told
// at one moment.
class daemon_ticks {
public:
  explicit daemon_ticks(const std::string &runtime_dir) {
    bool unreachable = false;
    (void)query_status(
        runtime_dir, counters_alone(),
        [this](const json &line) {
          if (line.value("type", "") != "daemon")
            return;
          told_ = line.at("tick").get<std::uint64_t>();
          if (line.contains("jiffies"))
            jiffies_ = line.at("jiffies").get<u32>();
        },
        unreachable);
    at_ = steady::now();
  }
  [[nodiscard]] std::uint64_t now() const { return told_.value_or(0) + since(); }
  // The daemon's jiffies now; none when it did not tell them.
  [[nodiscard]] std::optional<u32> jiffies() const {
    if (!jiffies_)
      return std::nullopt;
    return static_cast<u32>(*jiffies_ + since());
  }

private:
  [[nodiscard]] std::uint64_t since() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - at_).count();
    return static_cast<std::uint64_t>(ms) * HZ / 1000;
  }
  std::optional<std::uint64_t> told_;
  std::optional<u32> jiffies_;
  steady::time_point at_;
};

// A notification's lines as a replay prints them, each record's with its
// list's name and, for an ADD, when its entry expires.
std::string notification_text(const std::string &made, std::span<const record> records,
                              const list_names &names, std::optional<u32> jiffies) {
  std::string text = made.substr(0, made.find('\n') + 1);
  for (const record &r : records) {
    text += fmt::format("  {} list {} {} expiry {}{}\n", op_name(r.op), names.label(r.id),
                        format_range(r.low, r.high), r.expiry,
                        expiry_text(r, jiffies, std::chrono::system_clock::now()));
  }
  return text;
}

// One datagram as a replay reports a notification, led by the time.
void print_datagram(std::span<const std::uint8_t> bytes, filter_observer &report,
                    std::ostringstream &made, const daemon_ticks &ticks, const list_names &names,
                    const std::string &format, std::ostream &out) {
  std::uint64_t tick = ticks.now();
  decoded_records decoded = decode_native(bytes);
  made.str("");
  report.notification(tick, decoded.records);
  std::string text = made.str();
  if (format == "json") {
    json line = json::parse(text);
    json timed = json::object();
    timed["type"] = line["type"];
    timed["time"] = wall_clock_now();
    for (auto &[key, value] : line.items())
      if (key != "type")
        timed[key] = value;
    fmt::print(out, "{}\n", timed.dump());
  } else {
    fmt::print(out, "{} {}", wall_clock_now(),
               notification_text(text, decoded.records, names, ticks.jiffies()));
  }
  if (decoded.trailing != 0)
    fmt::print(out, "{}",
               format == "json" ? ""
                                : fmt::format("  ({} bytes form no record)\n", decoded.trailing));
  out.flush();
}

// Blocks SIGINT and SIGTERM for the command's life, to read them from a
// descriptor instead.
class stop_signals {
public:
  stop_signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
  }
  ~stop_signals() {
    ::close(fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  [[nodiscard]] int fd() const { return fd_; }

private:
  sigset_t set_{}, previous_{};
  int fd_ = -1;
};

} // namespace

int run_monitor(const monitor_options &options, std::ostream &out, std::ostream &err) {
  if (!this_process_holds_net_admin()) {
    fmt::print(err, "{}\n", missing_net_admin("joining the daemon's notifications"));
    return exit_unreachable;
  }
  std::optional<list_names> names = names_for_command(options.lists_file, err);
  if (!names)
    return exit_bad_input;
  stop_signals signals;
  std::string problem;
  int fd = connect_daemon(options.runtime_dir, events_socket_name, SOCK_SEQPACKET, problem);
  if (fd < 0) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  daemon_ticks ticks(options.runtime_dir);
  std::ostringstream made;
  std::unique_ptr<filter_observer> report =
      options.format == "json" ? json_reporter(made) : text_reporter(made);
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    pollfd waits[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                       {.fd = signals.fd(), .events = POLLIN, .revents = 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      fmt::print(err, "poll: {}\n", std::strerror(errno));
      ::close(fd);
      return exit_internal;
    }
    if (waits[1].revents != 0)
      break;
    ssize_t length = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (length < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (length <= 0) {
      fmt::print(err, "the daemon closed the events socket: it stopped, or dropped this listener "
                      "for not reading\n");
      break;
    }
    print_datagram(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(length)),
                   *report, made, ticks, *names, options.format, out);
  }
  ::close(fd);
  return exit_ok;
}

subcommand add_monitor_command(CLI::App &app) {
  auto monitor = std::make_shared<monitor_options>();
  CLI::App *command = app.add_subcommand(
      "monitor", "Print the running daemon's notifications as they come, until interrupted");
  add_format_option(command, monitor->format);
  add_numeric_flag(command);
  add_daemon_options(command, monitor->runtime_dir, monitor->lists_file);
  return {command, [monitor](std::ostream &out, std::ostream &err) {
            return run_monitor(*monitor, out, err);
          }};
}
