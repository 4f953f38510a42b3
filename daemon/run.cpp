#include "daemon/run.hpp"

#include "daemon/core/event_loop.hpp"
#include "daemon/core/log_reporter.hpp"
#include "daemon/core/queue_rule_reader.hpp"
#include "daemon/core/queue_workers.hpp"
#include "daemon/privilege.hpp"
#include "daemon/sockets/daemon_requests.hpp"
#include "daemon/sockets/local_sockets.hpp"
#include "daemon/sockets/metrics_file.hpp"

#include "frontend/input_file.hpp"

#include "report/list_names.hpp"

#include <fmt/format.h>
#include <functional>

#include <filesystem>
#include <sstream>

namespace veskorind {

namespace {

// How often the queue rules' counters are read.
constexpr std::chrono::seconds queue_rule_interval{5};

// Bad input also covers a missing privilege, a queue that cannot be bound and sockets that cannot
// be made. Only a dry run ends with exit_damaged.
enum exit_status : int {
  exit_ok = 0,
  exit_bad_input = 1,
  exit_damaged = 2,
  exit_internal = 3,
};

// The rules and the control datagrams, read before anything is set up.
struct inputs {
  names_file_choice names; // read again at each reload
  rule_set rules;
  std::vector<control_datagram> control;
};

inputs read_inputs(const daemon_options &options, names_file_choice names_file,
                   diagnostics &errors) {
  inputs read;
  read.names = std::move(names_file);
  list_names names;
  try {
    names = read.names.load();
  } catch (const input_error &error) {
    errors.push_back(error.what());
    return read;
  }
  if (std::optional<std::string> text =
          read_regular_input(options.rules, rule_file_input, errors)) {
    std::istringstream in(*text);
    read.rules = parse_rules(options.rules, in, errors, names.lookup());
  }
  if (!is_builtin_chain(options.chain))
    errors.push_back(chain_option_error(options.chain));
  if (!options.control.empty())
    if (std::optional<std::string> text =
            read_regular_input(options.control, control_file_input, errors)) {
      std::istringstream in(*text);
      read.control = group_by_time(
          parse_control(options.control, in,
                        options.captures.empty() ? control_times::refused : control_times::allowed,
                        errors, control_fields::checked, names.lookup()));
    }
  return read;
}

// The service's start list is start.ctl; before this release it was
// lists.txt in the same directory, which is read when start.ctl is absent,
// for this release only.
std::string start_list_of(const std::string &given, logger &log) {
  std::filesystem::path path(given);
  std::error_code error;
  if (path.filename() != "start.ctl" || std::filesystem::exists(path, error))
    return given;
  std::filesystem::path old = path.parent_path() / "lists.txt";
  if (!std::filesystem::exists(old, error))
    return given;
  log.warning(fmt::format("{} is absent: reading the start list from {}, its old name; rename "
                          "it to {} (the old name is read for this release only)",
                          given, old.string(), given));
  return old.string();
}

daemon_settings settings_of(const daemon_options &options, const daemon_environment &environment,
                            const inputs &read) {
  daemon_settings settings;
  settings.rules_path = options.rules;
  settings.names = read.names;
  settings.chain = options.chain;
  settings.packet_time = !options.captures.empty();
  settings.tell_manager = environment.tell_manager;
  if (options.start_jiffies)
    settings.start_jiffies = *options.start_jiffies;
  return settings;
}

std::string queue_list(std::span<const std::uint16_t> queues) {
  std::string text;
  for (std::uint16_t queue : queues)
    text += fmt::format("{}{}", text.empty() ? "" : ", ", queue);
  return text;
}

// Stops the daemon; any leftover is an internal fault.
int stop(filter_daemon &daemon, logger &log, int status) {
  std::string left = daemon.stop();
  if (left.empty())
    return status;
  // A leftover overrides the status passed in: a run that would have ended with exit_ok or
  // exit_bad_input ends with exit_internal.
  log.error(fmt::format("left behind after unloading the module: {}", left));
  return exit_internal;
}

// Starts the daemon and binds its queues through `bind`; on failure says
// why, undoes what was done and returns the exit status.
std::optional<int> set_up(filter_daemon &daemon, inputs &read, const std::function<void()> &bind,
                          logger &log) {
  diagnostics refused = daemon.start(std::move(read.rules), std::move(read.control));
  if (!refused.empty()) {
    for (const std::string &message : refused)
      log.error(message);
    log.error("nothing bound");
    return stop(daemon, log, exit_bad_input);
  }
  try {
    bind();
  } catch (const std::runtime_error &error) {
    log.error(error.what());
    log.error("nothing bound");
    return stop(daemon, log, exit_bad_input);
  }
  return std::nullopt;
}

std::string joined_names(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Puts the fast path in front of the queue when asked for; when the kernel
// refuses it, says once why and goes on as without it.
void start_fast_path(const daemon_options &options, const daemon_environment &environment,
                     filter_daemon &daemon, logger &log) {
  if (options.fast_path.empty())
    return;
  fast_path_state state{.on = false,
                        .interfaces = options.fast_path,
                        .mark = options.fast_path_mark,
                        .off_reason = "this build of veskorind has no fast path"};
  std::unique_ptr<fastpath::maps> maps;
  if (environment.open_fast_path)
    try {
      maps = environment.open_fast_path(options.fast_path);
    } catch (const std::runtime_error &refused) {
      state.off_reason = refused.what();
    }
  if (!maps) {
    log.warning(fmt::format("fast path off: {}; every packet goes to the queue", state.off_reason));
    daemon.fast_path_off(std::move(state));
    return;
  }
  state.on = true;
  state.off_reason.clear();
  log.info(fmt::format("fast path on at the ingress of {}: what the rules of {} prove is decided "
                       "there, accepted packets carry mark {:#x}",
                       joined_names(options.fast_path), options.chain, options.fast_path_mark));
  daemon.use_fast_path(
      std::make_unique<fastpath::cache>(std::move(maps), options.chain, options.fast_path_mark),
      std::move(state));
}

void tell(const daemon_environment &environment, const char *state) {
  // The callback is optional; without a service manager nothing is told.
  if (environment.tell_manager)
    environment.tell_manager(state);
}

// The local sockets, made before anything is bound; none when one cannot
// be made, after saying why.
std::unique_ptr<local_sockets> open_sockets(const daemon_options &options,
                                            const daemon_environment &environment,
                                            std::optional<gid_t> group, filter_daemon &daemon,
                                            logger &log) {
  try {
    socket_settings settings;
    settings.runtime_dir = options.runtime_dir;
    settings.group = group;
    settings.event_queue = options.event_queue;
    settings.privileged = environment.peer_privileged;
    // Requests to the daemon itself ("reload") are the daemon's to answer.
    settings.requests = [&daemon](std::string_view request, answer_fn answer) {
      handle_daemon_request(daemon.reload(), request, std::move(answer));
    };
    return std::make_unique<local_sockets>(daemon, log, std::move(settings));
  } catch (const std::runtime_error &error) {
    log.error(error.what());
    log.error("nothing bound");
    return nullptr;
  }
}

int serve(const daemon_options &options, const daemon_environment &environment, inputs &read,
          std::optional<gid_t> group, logger &log) {
  std::unique_ptr<filter_observer> logged = log_reporter(log, options.verbose);
  filter_daemon daemon(settings_of(options, environment, read), *environment.time, *logged, log);
  std::unique_ptr<local_sockets> sockets = open_sockets(options, environment, group, daemon, log);
  if (!sockets)
    return exit_bad_input;
  // With several queues each has a worker thread, which binds and reads
  // its queue; the loop keeps time and holds no queue.
  std::unique_ptr<queue_workers> workers;
  if (options.queues.size() > 1)
    workers = std::make_unique<queue_workers>(daemon, log, options.cpus, options.queue_spin);
  const auto bind = [&] {
    if (workers)
      workers->bind(environment.open_queue, options.queues);
    else
      daemon.bind(environment.open_queue, options.queues);
  };
  if (std::optional<int> failed = set_up(daemon, read, bind, log))
    return *failed;
  log.info(fmt::format("filtering queue {} through {}", queue_list(options.queues), options.rules));
  start_fast_path(options, environment, daemon, log);
  if (workers)
    log.info(fmt::format(
        "{} queues, each on a thread of its own{}", workers->size(),
        options.queue_spin.count() == 0
            ? ""
            : fmt::format(", spinning up to {} µs before it sleeps", options.queue_spin.count())));
  // The loop outlives the stop, so that a second signal does not end the
  // daemon half way.
  event_loop loop(daemon, log);
  loop.add_source(*sockets);
  loop.add_source(daemon.reload());
  std::unique_ptr<metrics_file> metrics;
  if (!options.metrics_file.empty()) {
    metrics = std::make_unique<metrics_file>(options.metrics_file, daemon, *sockets, log);
    loop.add_source(*metrics);
  }
  if (workers)
    loop.add_source(*workers);
  std::unique_ptr<queue_rule_reader> rule_reader;
  if (environment.read_queue_rules) {
    rule_reader = std::make_unique<queue_rule_reader>(daemon, options.queues, queue_rule_interval,
                                                      environment.read_queue_rules);
    loop.add_source(*rule_reader);
  }
  tell(environment, "READY=1");
  loop.run();
  tell(environment, "STOPPING=1");
  if (workers)
    workers->stop();
  // The peers' sockets hold the module: they close before it unloads.
  metrics.reset();
  sockets.reset();
  daemon.log_counters();
  return stop(daemon, log, exit_ok);
}

// The captures through the daemon as packets queued from PREROUTING, on
// the captures' own clock; what happens goes to `out` as a replay writes
// it, and the log says what a service would.
int dry_run(const daemon_options &options, const daemon_environment &environment, inputs &read,
            std::ostream &out, logger &log) {
  if (!environment.open_captures) {
    log.error("this build of veskorind has no capture reader");
    return exit_bad_input;
  }
  std::unique_ptr<filter_observer> report = json_reporter(out);
  filter_daemon *running = nullptr;
  capture_request request{.paths = options.captures,
                          .queue = options.queues.front(),
                          .warn =
                              [&](const std::string &message) {
                                log.warning(message);
                                report->warning(running != nullptr ? running->tick() : 0, message);
                              },
                          .outgoing_chain = options.chain == kernel::output_chain,
                          .interfaces_tested = read.rules.tests_interfaces()};
  diagnostics errors;
  std::unique_ptr<capture_source> captures = environment.open_captures(request, errors);
  if (!captures) {
    for (const std::string &message : errors)
      log.error(message);
    log.error("nothing replayed");
    return exit_bad_input;
  }
  capture_source &source = *captures;
  filter_daemon daemon(settings_of(options, environment, read), source, *report, log);
  running = &daemon;
  queue_factory open = [&captures](std::span<const std::uint16_t>) {
    return std::unique_ptr<packet_queue>(std::move(captures));
  };
  if (std::optional<int> failed = set_up(
          daemon, read, [&] { daemon.bind(open, options.queues); }, log))
    return *failed;
  event_loop loop(daemon, log);
  loop.run();
  daemon.send_remaining_control();
  if (options.drain)
    daemon.drain();
  daemon.collect();
  daemon.log_counters();
  filter_summary summary = daemon.summary();
  summary.start_nanoseconds = source.start_nanoseconds();
  summary.captures = source.captures();
  report->summary(summary);
  out.flush();
  int status = exit_ok;
  for (const capture_summary &capture : summary.captures)
    if (!capture.damage.empty()) {
      log.error(capture.damage);
      status = exit_damaged;
    }
  return stop(daemon, log, status);
}

} // namespace

int run_daemon(const daemon_options &options, const daemon_environment &environment,
               std::ostream &out, std::ostream &err) {
  logger log(err, environment.log);
  bool dry = !options.captures.empty();
  if (!dry)
    if (std::string missing = environment.missing_privilege(); !missing.empty()) {
      log.error(missing);
      return exit_bad_input;
    }
  names_file_choice names = choose_names_file(options.lists_file);
  if (!names.warning.empty())
    log.warning(names.warning);
  daemon_options given = options;
  if (!given.control.empty())
    given.control = start_list_of(options.control, log);
  diagnostics errors;
  inputs read = read_inputs(given, std::move(names), errors);
  if (!errors.empty()) {
    for (const std::string &message : errors)
      log.error(message);
    log.error("nothing bound");
    return exit_bad_input;
  }
  try {
    if (dry)
      return dry_run(options, environment, read, out, log);
    std::optional<gid_t> group;
    if (!options.group.empty()) {
      try {
        group = group_id(options.group);
      } catch (const std::runtime_error &error) {
        log.error(error.what());
        log.error("nothing bound");
        return exit_bad_input;
      }
    }
    if (std::string problem = prepare_runtime_dir(options.runtime_dir, group); !problem.empty()) {
      log.error(problem);
      log.error("nothing bound");
      return exit_bad_input;
    }
    return serve(options, environment, read, group, log);
  } catch (const std::runtime_error &error) {
    log.error(fmt::format("internal error: {}", error.what()));
    return exit_internal;
  }
}

} // namespace veskorind
