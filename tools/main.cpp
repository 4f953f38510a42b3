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
  replay_cmd->add_option("--control", replay.control, "Control lines: [@SECONDS] add|del ID RANGE");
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

  ctl_options ctl;
  CLI::App *ctl_cmd = app.add_subcommand(
      "ctl", "Change the running daemon's lists: add|del ID RANGE..., or -f FILE of control lines");
  ctl_cmd->add_option("WORDS", ctl.words, "add|del ID RANGE...");
  ctl_cmd->add_option("-f,--file", ctl.file, "Control lines (add|del ID RANGE); - for stdin");
  ctl_cmd->add_option("--runtime-dir", ctl.runtime_dir, "Directory of the daemon's sockets")
      ->capture_default_str();

  monitor_options monitor;
  CLI::App *monitor_cmd = app.add_subcommand(
      "monitor", "Print the running daemon's notifications as they come, until interrupted");
  monitor_cmd->add_option("--format", monitor.format, "Output: text or json (JSON Lines)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  monitor_cmd->add_option("--runtime-dir", monitor.runtime_dir, "Directory of the daemon's sockets")
      ->capture_default_str();

  status_options status;
  CLI::App *status_cmd =
      app.add_subcommand("status", "Show the running daemon's counters, listeners and lists");
  status_cmd->add_option("--format", status.format, "Output: text or json (JSON Lines)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  status_cmd->add_option("--list", status.list, "Show this list alone");
  status_cmd->add_flag("--save", status.save,
                       "Print the static entries of every list as control lines, which "
                       "veskorin ctl -f or veskorind --control restore");
  status_cmd->add_option("--runtime-dir", status.runtime_dir, "Directory of the daemon's sockets")
      ->capture_default_str();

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
