// `veskorin fleet`: the fleet's shared lists, its routers and its
// learning, on the NATS JetStream server the routers' bridges use.
//
//   fleet add|del LIST RANGE... [--comment TEXT]
//   fleet list [LIST] [--format text|json]
//   fleet test LIST ADDR          exit 0 when a shared range holds ADDR
//   fleet import FILE             control lines, as puts and deletes
//   fleet routers                 each bridge's health
//   fleet check                   exit 0 when every router equals the bucket
//   fleet init                    the buckets and the stream (administrator)
//   fleet permissions ROUTER      the server's permission set of a router
//   fleet monitor [--router NAME] every router's ADD and DEL as they come
//
// Exit status: 0 done; 1 a bad argument or file (nothing changed), or
// `test` found no range; 2 the server cannot be reached, refuses, or
// failed part way.
#pragma once

#include "bridge/fleet_server.hpp"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <map>

#include <ostream>
#include <string>
#include <vector>

struct fleet_options {
  fleet::server_settings server;
  std::string servers;
  std::string config;
  bool config_given = false;
  std::string bucket;
  std::string routers_bucket;
  std::string stream;
  fleet::stream_limits events_limits;
  std::vector<std::string> words;
  std::string comment;
  std::string format = "text";
  std::string router;
  std::string file;
  double timeout = 10; // seconds: every command's deadline but monitor's and import's
};

class fleet_commands {
public:
  // Adds `fleet` and its subcommands to `app`.
  explicit fleet_commands(CLI::App &app);

  [[nodiscard]] CLI::App *command() const { return fleet_; }
  [[nodiscard]] int run(std::ostream &out, std::ostream &err);

private:
  int run_chosen(std::ostream &out, std::ostream &err);

  fleet_options options_;
  CLI::App *fleet_ = nullptr;
  CLI::App *add_ = nullptr, *del_ = nullptr, *list_ = nullptr, *test_ = nullptr, *import_ = nullptr,
           *routers_ = nullptr, *monitor_ = nullptr, *check_ = nullptr, *init_ = nullptr,
           *permissions_ = nullptr;
  CLI::Option *config_option_ = nullptr;
};

// The commands themselves, on a connection already made.
int run_fleet_change(const fleet_options &options, bool add, kvStore *bucket, std::ostream &out,
                     std::ostream &err);
int run_fleet_list(const fleet_options &options, kvStore *bucket, std::ostream &out,
                   std::ostream &err);
int run_fleet_test(const fleet_options &options, kvStore *bucket, std::ostream &out,
                   std::ostream &err);
int run_fleet_import(const fleet_options &options, fleet::server_connection &server,
                     std::ostream &out, std::ostream &err);
int run_fleet_routers(const fleet_options &options, kvStore *routers, std::ostream &out,
                      std::ostream &err);
int run_fleet_check(const fleet_options &options, fleet::server_connection &server,
                    std::ostream &out, std::ostream &err);
int run_fleet_init(const fleet_options &options, fleet::server_connection &server,
                   std::ostream &out, std::ostream &err);
int run_fleet_permissions(const fleet_options &options, std::ostream &out, std::ostream &err);
// The server's permissions of router `router`'s credentials, as a
// nats-server configuration block.
[[nodiscard]] std::string fleet_permissions(const std::string &router,
                                            const std::string &lists_bucket,
                                            const std::string &routers_bucket,
                                            const std::string &stream);
int run_fleet_monitor(const fleet_options &options, fleet::server_connection &server,
                      std::ostream &out, std::ostream &err);

// Each router's health, by name; malformed ones are named on `err`.
[[nodiscard]] std::string read_routers_health(kvStore *routers,
                                              std::map<std::string, nlohmann::ordered_json> &found,
                                              std::ostream &err);
// How long ago a router's bridge last found what it applied equal to the
// bucket: "12s", or "never".
[[nodiscard]] std::string checked_age(const nlohmann::ordered_json &health);
