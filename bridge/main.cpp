// veskorin-bridge: keeps one router's veskorind lists equal to the fleet's
// shared lists on a NATS JetStream server or cluster, and publishes what
// the daemon learns on the fleet's stream.
#include "bridge/bridge.hpp"
#include "bridge/fleet_config.hpp"
#include "frontend/runtime_sockets.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#if VESKORIN_SERVICE_MANAGER
#include <systemd/sd-daemon.h>
#endif

#include <csignal>
#include <iostream>

namespace {

// Set by the signal handler and read through the pointer given to run_bridge; the handler does
// nothing else, as little more is allowed inside a signal handler.
std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int) {
  stop_requested = true;
}

// The line is formatted whole and written as one string, then flushed so that it is out even if
// the process dies next.
void log_line(const char *level, const std::string &line) {
  std::cerr << fmt::format("{} {}: {}\n", fleet::utc_now(), level, line) << std::flush;
}

// The result is ignored: running without a service manager is no error.
void tell_manager(const char *state) {
#if VESKORIN_SERVICE_MANAGER
  (void)sd_notify(0, state);
#else
  (void)state;
#endif
}

int run(int argc, char **argv) {
  CLI::App app{"Keep veskorind's lists equal to the fleet's shared lists on NATS JetStream, and "
               "publish what it learns"};
  app.set_version_flag("--version", "veskorin-bridge " VESKORIN_VERSION);
  fleet::bridge_settings settings;
  settings.runtime_dir = default_runtime_dir;
  std::string servers, lists;
  std::string config = fleet::default_config_file;
  app.add_option("--server", servers, "Server URLs, comma-separated (nats://HOST:PORT)");
  app.add_option("--creds", settings.server.creds, "Credentials file (JWT and NKey seed)");
  app.add_option("--user", settings.server.user, "User name");
  app.add_option("--password-file", settings.server.password_file,
                 "File whose first line is the user's password");
  app.add_option("--tls-ca", settings.server.tls_ca, "CA certificates of the servers (TLS)");
  app.add_option("--tls-cert", settings.server.tls_cert,
                 "This router's certificate (PEM, with its chain), for servers that verify "
                 "their clients");
  app.add_option("--tls-key", settings.server.tls_key,
                 "The certificate's key (PEM; a file others may read is refused)");
  auto *config_option = app.add_option("--config", config, "Config file of the server settings")
                            ->capture_default_str();
  app.add_option("--router", settings.router, "This router's name in the fleet")->required();
  app.add_option("--lists", lists, "The list numbers the bucket manages, comma-separated")
      ->required();
  app.add_option("--bucket", settings.bucket, "Key-value bucket of the shared lists")
      ->capture_default_str();
  app.add_option("--stream", settings.stream, "Stream of every router's learning")
      ->capture_default_str();
  app.add_option("--runtime-dir", settings.runtime_dir, "Directory of the daemon's sockets")
      ->capture_default_str();
  double check_interval = settings.check_interval_ms / 1000.0;
  app.add_option("--check-interval", check_interval,
                 "Seconds between the comparisons of what was applied with the bucket and the "
                 "daemon (on average; each within a quarter of it)")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  double full_read_delay = settings.full_reads.max_delay.count() / 1000.0;
  app.add_option("--full-read-delay", full_read_delay,
                 "Seconds within which a reading of the whole bucket starts, at random, once "
                 "needed (a fleet's bridges then do not read it all at once)")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  app.add_option("--full-read-burst", settings.full_reads.burst,
                 "Readings of the whole bucket allowed in a row")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  double full_read_every = settings.full_reads.refill.count() / 1000.0;
  app.add_option("--full-read-every", full_read_every,
                 "Seconds after which one more reading of the whole bucket is allowed, once the "
                 "burst is used")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    return app.exit(error) == 0 ? 0 : 1;
  }
  settings.check_interval_ms = static_cast<int>(check_interval * 1000);
  settings.full_reads.max_delay =
      std::chrono::milliseconds(static_cast<std::int64_t>(full_read_delay * 1000));
  settings.full_reads.refill =
      std::chrono::milliseconds(static_cast<std::int64_t>(full_read_every * 1000));
  settings.server.servers = fleet::split_list(servers);
  if (std::string problem =
          fleet::complete_settings(settings.server, config, config_option->count() > 0);
      !problem.empty()) {
    log_line("error", problem);
    return 1;
  }
  for (const std::string &piece : fleet::split_list(lists)) {
    try {
      std::size_t used = 0;
      unsigned long id = std::stoul(piece, &used);
      if (used != piece.size() || id > 0xffffffffUL)
        throw std::invalid_argument(piece);
      settings.lists.push_back(static_cast<u32>(id));
    } catch (const std::exception &) {
      log_line("error", fmt::format("--lists: {} is not a list number", piece));
      return 1;
    }
  }
  settings.server.name = "veskorin-bridge " + settings.router;
  settings.server.inbox_prefix = fleet::router_inbox(settings.router);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGINT, on_stop_signal);
  fleet::bridge_environment environment{
      .log = log_line, .tell_manager = tell_manager, .stop = &stop_requested};
  int status = fleet::run_bridge(settings, environment);
  // The client's threads and memory go before the exit, so that a leak
  // check sees only the program's own.
  (void)nats_CloseAndWait(2000);
  return status;
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    // An exception that escapes run ends in status 3, apart from the 1 of bad settings.
    log_line("error", fmt::format("internal error: {}", error.what()));
  }
  return 3;
}
