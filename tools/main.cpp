// veskorin: replays captures through packet-filter rules that use the
// veskorin match and target, hosted in the user-space kernel, and converts
// control and notification records between text and their raw layout.
#include "tools/commands.hpp"
#include "tools/subcommand.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <exception>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// ipset's users type `veskorin add LIST RANGE`: the verbs that change a
// list are ctl's.
std::optional<int> suggest_ctl(int argc, char **argv) {
  if (argc < 2 || (std::string_view(argv[1]) != "add" && std::string_view(argv[1]) != "del"))
    return std::nullopt;
  std::string line = "veskorin ctl";
  for (int i = 1; i < argc; ++i)
    line += fmt::format(" {}", argv[i]);
  fmt::print(stderr,
             "veskorin: '{}' is a word of ctl, which changes the running daemon's lists: "
             "{}\n",
             argv[1], line);
  return exit_bad_input;
}

// ipset's single-dash -exist, as the --exist flag.
void take_ipset_exist(int argc, char **argv) {
  static char exist[] = "--exist";
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "-exist")
      argv[i] = exist;
}

int run(int argc, char **argv) {
  if (std::optional<int> status = suggest_ctl(argc, argv))
    return *status;
  take_ipset_exist(argc, argv);
  CLI::App app{"Replay captures through veskorin rules; speak the veskorin record format"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "veskorin " VESKORIN_VERSION);

  // In the order that --help lists them.
  std::vector<subcommand> commands;
  for (auto add : {add_replay_command, add_records_command, add_ctl_command, add_restore_command,
                   add_flush_command, add_test_command, add_list_command, add_save_command,
                   add_monitor_command, add_status_command, add_fleet_command, add_reload_command})
    commands.push_back(add(app));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    return app.exit(error) == 0 ? exit_ok : exit_bad_input;
  }
  for (const subcommand &chosen : commands)
    if (chosen.command->parsed())
      return chosen.run(std::cout, std::cerr);
  return exit_bad_input; // require_subcommand(1) leaves no other way here
}

} // namespace
// Every failure the commands foresee has its own message and status; this
// is the last resort for the rest, so that nothing escapes as an abort.
int main(int argc, char **argv) {
  try {
    // A status returned by run leaves main at once. CLI11 errors raised while the options are
    // being declared, such as a name added twice, are thrown before run's own try and so land in
    // the handler below.
    return run(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "veskorin: internal error: " << error.what() << '\n';
  } catch (...) {
    // For thrown values that do not derive from std::exception and so carry no message to print.
    std::cerr << "veskorin: internal error\n";
  }
  // Reached only through one of the two handlers.
  return exit_internal;
}
