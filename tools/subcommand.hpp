// One subcommand of `veskorin`: each command's own file adds it to the
// command line, with its options, and says how to run it once chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <ostream>
#include <string>

struct subcommand {
  CLI::App *command = nullptr;
  // Runs the command on what the command line gave; the exit status.
  std::function<int(std::ostream &out, std::ostream &err)> run;
};

// The `--format text|json` choice (JSON Lines), as every command spells it.
void add_format_option(CLI::App *command, std::string &format);

// The options of every command that talks to the daemon: its runtime
// directory and the file of list names.
void add_daemon_options(CLI::App *command, std::string &runtime_dir, std::string &lists_file);

// `-n`/`--numeric`, accepted where ipset's users type it; lists are shown
// by number and name either way.
void add_numeric_flag(CLI::App *command);

// Each command's own registration, in the file that runs it.
[[nodiscard]] subcommand add_replay_command(CLI::App &app);
[[nodiscard]] subcommand add_records_command(CLI::App &app);
[[nodiscard]] subcommand add_ctl_command(CLI::App &app);
[[nodiscard]] subcommand add_restore_command(CLI::App &app);
[[nodiscard]] subcommand add_flush_command(CLI::App &app);
[[nodiscard]] subcommand add_test_command(CLI::App &app);
[[nodiscard]] subcommand add_list_command(CLI::App &app);
[[nodiscard]] subcommand add_save_command(CLI::App &app);
[[nodiscard]] subcommand add_monitor_command(CLI::App &app);
[[nodiscard]] subcommand add_status_command(CLI::App &app);
[[nodiscard]] subcommand add_fleet_command(CLI::App &app);
[[nodiscard]] subcommand add_reload_command(CLI::App &app);
