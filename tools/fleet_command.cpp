// `veskorin fleet`: its options, the connection to the server, and the
// choice of subcommand.
#include "tools/fleet_commands.hpp"
#include "tools/subcommand.hpp"

#include "bridge/fleet_config.hpp"
#include "bridge/fleet_keys.hpp"
#include "client/daemon_client.hpp"
#include "tools/commands.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <memory>

fleet_commands::fleet_commands(CLI::App &app) {
  fleet_ = app.add_subcommand("fleet", "The fleet's shared lists, routers and learning, on NATS "
                                       "JetStream");
  fleet_->require_subcommand(1);
  options_.config = fleet::default_config_file;
  options_.bucket = fleet::default_lists_bucket;
  options_.routers_bucket = fleet::default_routers_bucket;
  options_.stream = fleet::default_events_stream;
  // The connection's options, taken after the subcommand as well.
  auto connection = [this](CLI::App *command) {
    command->add_option("--server", options_.servers,
                        "Server URLs, comma-separated (default: $VESKORIN_NATS_URL, then the "
                        "config file)");
    command->add_option("--creds", options_.server.creds, "Credentials file (JWT and NKey seed)");
    command->add_option("--user", options_.server.user, "User name");
    command->add_option("--password-file", options_.server.password_file,
                        "File whose first line is the user's password");
    command->add_option("--tls-ca", options_.server.tls_ca, "CA certificates of the servers");
    command->add_option("--tls-cert", options_.server.tls_cert,
                        "Client certificate (PEM, with its chain), for servers that verify "
                        "their clients");
    command->add_option("--tls-key", options_.server.tls_key,
                        "The client certificate's key (PEM; a file others may read is refused)");
    command
        ->add_option("--timeout", options_.timeout,
                     "Seconds the command may wait for the server, all requests together (for "
                     "import and monitor: each request)")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    config_option_ =
        command->add_option("--config", options_.config, "Config file")->capture_default_str();
    command->add_option("--bucket", options_.bucket, "Key-value bucket of the shared lists")
        ->capture_default_str();
  };
  connection(fleet_);
  fleet_->fallthrough();

  add_ = fleet_->add_subcommand("add", "Add ranges to a shared list: LIST RANGE...");
  del_ = fleet_->add_subcommand("del", "Delete ranges from a shared list: LIST RANGE...");
  for (CLI::App *command : {add_, del_}) {
    command->add_option("WORDS", options_.words, "LIST RANGE...")->required();
    command->add_option("--comment", options_.comment, "Why (kept with the entry)");
  }
  list_ = fleet_->add_subcommand("list", "Show the shared lists, or one, as control lines");
  list_->add_option("LIST", options_.words, "That list alone");
  test_ = fleet_->add_subcommand("test", "Exit 0 when a range of the shared list holds ADDR");
  test_->add_option("WORDS", options_.words, "LIST ADDR")->required()->expected(2);
  import_ = fleet_->add_subcommand("import", "Control lines (add|del ID RANGE) into the bucket");
  import_->add_option("FILE", options_.file, "Control lines; - for stdin")->required();
  routers_ =
      fleet_->add_subcommand("routers", "Each router's bridge: last seen, in sync, counters");
  check_ = fleet_->add_subcommand("check", "Exit 0 when every router's lists equal the bucket's, "
                                           "by their digests; 1 on any difference");
  init_ = fleet_->add_subcommand("init", "Make the buckets and the events stream (with the "
                                         "administrator's credentials)");
  init_
      ->add_option("--events-max-bytes", options_.events_limits.max_bytes,
                   "What the events stream keeps at most, in bytes")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  init_
      ->add_option("--events-max-messages", options_.events_limits.max_messages,
                   "What the events stream keeps at most, in messages")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  permissions_ = fleet_->add_subcommand(
      "permissions", "Print the server's permission set for one router's credentials");
  permissions_->add_option("ROUTER", options_.router, "The router's name")->required();
  for (CLI::App *command : {init_, permissions_})
    command->add_option("--stream", options_.stream, "Stream of every router's learning")
        ->capture_default_str();
  monitor_ = fleet_->add_subcommand("monitor", "Every router's learning as it happens");
  monitor_->add_option("--router", options_.router, "That router alone");
  for (CLI::App *command : {list_, routers_, monitor_})
    add_format_option(command, options_.format);
}

int fleet_commands::run(std::ostream &out, std::ostream &err) {
  // A function of its own so that its local connection is destroyed on return, before the NATS
  // library is closed below. Moving its body here would leave the connection alive during that
  // wait.
  int status = run_chosen(out, err);
  // Every connection is gone by now: the client's threads and memory go
  // too, so that a leak check sees only the command's own.
  (void)nats_CloseAndWait(2000);
  return status;
}

int fleet_commands::run_chosen(std::ostream &out, std::ostream &err) {
  if (permissions_->parsed())
    return run_fleet_permissions(options_, out, err);
  options_.server.servers = fleet::split_list(options_.servers);
  options_.server.name = "veskorin fleet";
  if (std::string problem =
          fleet::complete_settings(options_.server, options_.config, config_option_->count() > 0);
      !problem.empty()) {
    fmt::print(err, "{}\n", problem);
    return exit_bad_input;
  }
  if (std::string problem = fleet::check_settings(options_.server); !problem.empty()) {
    fmt::print(err, "{}\n", problem);
    return exit_bad_input;
  }
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(options_.timeout * 1000));
  // A request lost with a node that went away is not answered at all:
  // each waits a few seconds at most, and is sent again until the deadline.
  options_.server.request_wait_ms = std::min<std::int64_t>(limit.count(), 5000);
  if (!import_->parsed() && !monitor_->parsed())
    fleet::limit_requests_to(limit);
  fleet::server_connection server;
  std::string problem;
  if (server.connect(options_.server, nullptr, problem) != fleet::connect_failure::none) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  if (import_->parsed())
    return run_fleet_import(options_, server, out, err);
  if (monitor_->parsed())
    return run_fleet_monitor(options_, server, out, err);
  if (check_->parsed())
    return run_fleet_check(options_, server, out, err);
  if (init_->parsed())
    return run_fleet_init(options_, server, out, err);
  bool routers = routers_->parsed();
  kvStore *bucket = fleet::open_bucket(server, routers ? options_.routers_bucket : options_.bucket,
                                       routers ? fleet::routers_max_age_ms : 0, problem);
  if (!bucket) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  int status = exit_ok;
  if (routers)
    status = run_fleet_routers(options_, bucket, out, err);
  else if (add_->parsed() || del_->parsed())
    status = run_fleet_change(options_, add_->parsed(), bucket, out, err);
  else if (list_->parsed())
    status = run_fleet_list(options_, bucket, out, err);
  else
    status = run_fleet_test(options_, bucket, out, err);
  kvStore_Destroy(bucket);
  return status;
}

subcommand add_fleet_command(CLI::App &app) {
  auto fleet = std::make_shared<fleet_commands>(app);
  return {fleet->command(),
          [fleet](std::ostream &out, std::ostream &err) { return fleet->run(out, err); }};
}
