// veskorin: replays captures through packet-filter rules that use the
// veskorin match and target, hosted in the user-space kernel, and converts
// control and notification records between text and their raw layout.
#include "tools/commands.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char **argv) {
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    return app.exit(error) == 0 ? exit_ok : exit_bad_input;
  }

  if (*replay_cmd)
    return run_replay(replay, std::cout, std::cerr);
  if (*encode_cmd)
    return run_records_encode(encode_input, std::cout, std::cerr);
  return run_records_decode(decode_input, decode_format, std::cout, std::cerr);
}
