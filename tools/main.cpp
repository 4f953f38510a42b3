// veskorin: replays captures through packet-filter rules that use the
// veskorin match and target, hosted in the user-space kernel, and converts
// control and notification records between text and their raw layout.
#include "tools/commands.hpp"
#include "tools/daemon_commands.hpp"
#include "tools/fleet_commands.hpp"
#include "tools/reload_command.hpp"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

namespace {

int run(int argc, char **argv) {
  CLI::App app{"Replay captures through veskorin rules; speak the veskorin record format"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "veskorin " VESKORIN_VERSION);

  replay_options replay;
  CLI::App *replay_cmd =
      app.add_subcommand("replay", "Replay captures through a rule set and show what the lists and "
                                   "their notifications do");
  replay_cmd->add_option("RULES", replay.rules, "Rule file in the style of iptables-save")
      ->required();
  replay_cmd->add_option("CAPTURE", replay.captures, "pcap or pcapng files, merged by timestamp")
      ->required();
  replay_cmd->add_option("--chain", replay.chain, "Chain the packets go through")
      ->capture_default_str();
  replay_cmd->add_option("--control", replay.control,
                         "Control lines: [@SECONDS] add|del LIST RANGE");
  replay_cmd->add_option("--lists-file", replay.lists_file,
                         "Names of lists, lines of ID NAME, that the rules and control lines may "
                         "use (default $VESKORIN_NAMES, else /etc/veskorin/names when it exists)");
  replay_cmd->add_flag(
      "--drain", replay.drain,
      "After the last packet, run on until no entry can expire and nothing is left "
      "to announce");
  replay_cmd->add_option("--format", replay.format, "Output: text or json (JSON Lines)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  replay_cmd->add_option("--report", replay.report,
                         "Also write the replay as one self-contained HTML page with charts");

  CLI::App *records_cmd =
      app.add_subcommand("records", "Convert records between text and raw layout");
  records_cmd->require_subcommand(1);
  std::string encode_input = "-";
  CLI::App *encode_cmd = records_cmd->add_subcommand(
      "encode", "Control lines (add|del ID RANGE) to raw records on stdout");
  encode_cmd->add_option("FILE", encode_input, "Control lines; - for stdin")->capture_default_str();
  std::string decode_input = "-";
  std::string decode_format = "text";
  CLI::App *decode_cmd =
      records_cmd->add_subcommand("decode", "Raw records (datagrams or a stream of them) to text");
  decode_cmd->add_option("FILE", decode_input, "Raw records; - for stdin")->capture_default_str();
  decode_cmd->add_option("--format", decode_format, "Output: text or json (JSON Lines)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();

  // The options of every command that talks to the daemon.
  auto daemon_options = [](CLI::App *command, std::string &runtime_dir, std::string &lists_file) {
    command->add_option("--runtime-dir", runtime_dir, "Directory of the daemon's sockets")
        ->capture_default_str();
    command->add_option("--lists-file", lists_file,
                        "Names of lists, lines of ID NAME (default $VESKORIN_NAMES, else "
                        "/etc/veskorin/names when it exists)");
  };
  // Accepted where ipset's users type it; numbers and names are shown
  // either way.
  bool numeric_ignored = false;
  auto numeric = [&numeric_ignored](CLI::App *command) {
    command->add_flag("-n,--numeric", numeric_ignored,
                      "Accepted and ignored: lists are shown by number and name");
  };

  ctl_options ctl;
  CLI::App *ctl_cmd = app.add_subcommand(
      "ctl", "Change the running daemon's lists: add|del LIST RANGE..., or -f FILE of control "
             "lines");
  ctl_cmd->add_option("WORDS", ctl.words, "add|del LIST RANGE... (LIST a number or a name)");
  ctl_cmd->add_option("-f,--file", ctl.file, "Control lines (add|del LIST RANGE); - for stdin");
  daemon_options(ctl_cmd, ctl.runtime_dir, ctl.lists_file);

  ctl_options restore;
  CLI::App *restore_cmd = app.add_subcommand(
      "restore", "Send a file of control lines to the running daemon, as ctl -f does");
  restore_cmd->add_option("FILE", restore.file, "Control lines (add|del LIST RANGE); - for stdin")
      ->required();
  restore_cmd->add_flag("--flush", restore.flush,
                        "Replace the static entries of the lists the file names: delete those it "
                        "does not add, in the same datagrams");
  daemon_options(restore_cmd, restore.runtime_dir, restore.lists_file);

  flush_options flush;
  CLI::App *flush_cmd = app.add_subcommand(
      "flush", "Remove every entry, static and learned, of one of the running daemon's lists");
  flush_cmd->add_option("LIST", flush.list, "The list, by number or name")->required();
  daemon_options(flush_cmd, flush.runtime_dir, flush.lists_file);

  test_options test;
  CLI::App *test_cmd = app.add_subcommand(
      "test", "Whether an address is in one of the running daemon's lists (exit 0 yes, 1 no)");
  test_cmd->add_option("LIST", test.list, "The list, by number or name")->required();
  test_cmd->add_option("ADDR", test.address, "An IPv4 address")->required();
  test_cmd->add_flag("-q,--quiet", test.quiet, "Print nothing; the exit status tells");
  numeric(test_cmd);
  daemon_options(test_cmd, test.runtime_dir, test.lists_file);

  list_options list;
  CLI::App *list_cmd =
      app.add_subcommand("list", "Show the running daemon's lists and their entries");
  list_cmd->add_option("LIST", list.lists, "Lists to show, by number or name (default: all)");
  list_cmd->add_option("--format", list.format, "Output: text or json (JSON Lines)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  numeric(list_cmd);
  daemon_options(list_cmd, list.runtime_dir, list.lists_file);

  status_options save;
  save.save = true;
  CLI::App *save_cmd = app.add_subcommand(
      "save", "Print the static entries of the running daemon's lists as control lines");
  save_cmd->add_option("LIST", save.save_lists, "Lists to save, by number or name (default: all)");
  numeric(save_cmd);
  daemon_options(save_cmd, save.runtime_dir, save.lists_file);

  monitor_options monitor;
  CLI::App *monitor_cmd = app.add_subcommand(
      "monitor", "Print the running daemon's notifications as they come, until interrupted");
  monitor_cmd->add_option("--format", monitor.format, "Output: text or json (JSON Lines)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  numeric(monitor_cmd);
  daemon_options(monitor_cmd, monitor.runtime_dir, monitor.lists_file);

  status_options status;
  CLI::App *status_cmd =
      app.add_subcommand("status", "Show the running daemon's counters, listeners and lists");
  status_cmd
      ->add_option("--format", status.format,
                   "Output: text, json (JSON Lines) or prometheus (its text format)")
      ->check(CLI::IsMember({"text", "json", "prometheus"}))
      ->capture_default_str();
  status_cmd->add_option("--list", status.list, "Show this list alone, by number or name");
  status_cmd->add_flag("--save", status.save,
                       "Print the static entries of every list as control lines, which "
                       "veskorin restore or veskorind --control restore (as veskorin save)");
  numeric(status_cmd);
  daemon_options(status_cmd, status.runtime_dir, status.lists_file);

  fleet_commands fleet(app);

  reload_options reload;
  CLI::App *reload_cmd = app.add_subcommand(
      "reload", "Have the running daemon read its rules file again, and wait for the outcome");
  reload_cmd->add_option("--runtime-dir", reload.runtime_dir, "Directory of the daemon's sockets")
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    return app.exit(error) == 0 ? exit_ok : exit_bad_input;
  }

  if (*replay_cmd)
    return run_replay(replay, std::cout, std::cerr);
  if (*ctl_cmd)
    return run_ctl(ctl, std::cout, std::cerr);
  if (*restore_cmd)
    return run_ctl(restore, std::cout, std::cerr);
  if (*flush_cmd)
    return run_flush(flush, std::cout, std::cerr);
  if (*test_cmd)
    return run_test(test, std::cout, std::cerr);
  if (*list_cmd)
    return run_list(list, std::cout, std::cerr);
  if (*save_cmd)
    return run_status(save, std::cout, std::cerr);
  if (*monitor_cmd)
    return run_monitor(monitor, std::cout, std::cerr);
  if (*status_cmd)
    return run_status(status, std::cout, std::cerr);
  if (*reload_cmd)
    return run_reload(reload, std::cout, std::cerr);
  if (fleet.chosen())
    return fleet.run(std::cout, std::cerr);
  if (*encode_cmd)
    return run_records_encode(encode_input, std::cout, std::cerr);
  return run_records_decode(decode_input, decode_format, std::cout, std::cerr);
}

} // namespace

// Every failure the commands foresee has its own message and status; this
// is the last resort for the rest, so that nothing escapes as an abort.
int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "veskorin: internal error: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "veskorin: internal error\n";
  }
  return exit_internal;
}
