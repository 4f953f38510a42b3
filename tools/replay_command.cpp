// `veskorin replay RULES CAPTURE...`: reads and checks every input before
// the module is loaded, so that a bad line replays nothing.
#include "report/list_names.hpp"
#include "tools/replay.hpp"
#include "tools/subcommand.hpp"

#include "frontend/input_file.hpp"

#include "tools/commands.hpp"
#include "tools/report_html.hpp"
#include "tools/report_tee.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <memory>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>

namespace {

void print_all(std::ostream &err, const diagnostics &messages) {
  for (const std::string &message : messages)
    fmt::print(err, "{}\n", message);
}

// The whole of a rule or control file, or nothing when it cannot be read
// (which `errors` then says): a failed read never passes for an empty file.
std::optional<std::istringstream> read_file(const std::string &path, diagnostics &errors) {
  try {
    return std::istringstream(read_input(path));
  } catch (const input_error &error) {
    errors.push_back(error.what());
    return std::nullopt;
  }
}

// Whether `text` starts as a pcap or pcapng file does.
bool starts_as_capture(std::string_view text) {
  static constexpr std::string_view magics[] = {"\xd4\xc3\xb2\xa1", "\xa1\xb2\xc3\xd4",
                                                "\x4d\x3c\xb2\xa1", "\xa1\xb2\x3c\x4d",
                                                "\x0a\x0d\x0d\x0a"};
  return std::any_of(std::begin(magics), std::end(magics),
                     [text](std::string_view magic) { return text.starts_with(magic); });
}

// A rule file that is a capture (the two given in the wrong order) or
// holds binary bytes is said to be so, instead of quoting its bytes as
// bad words.
std::optional<std::string> not_rules(const std::string &path, std::string_view text) {
  if (starts_as_capture(text))
    return fmt::format("{}: looks like a capture; the order is RULES CAPTURE... (veskorin replay "
                       "rules.txt capture.pcap)",
                       input_name(path));
  if (text.find('\0') != std::string_view::npos)
    return fmt::format("{}: holds binary bytes, not rule lines", input_name(path));
  return std::nullopt;
}

// Standard input can feed one capture, and only one.
bool stdin_given_twice(const std::vector<std::string> &captures) {
  return std::count(captures.begin(), captures.end(), "-") > 1;
}

// The page is written with the summary; without one (nothing replayed) no
// half-written file is left behind.
bool finish_page(const std::string &path, std::ofstream &page, std::ostream &err) {
  bool written = page.tellp() > 0;
  page.close();
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return true;
  }
  if (!page) {
    fmt::print(err, "{}: writing the report failed\n", path);
    return false;
  }
  return true;
}

} // namespace

int run_replay(const replay_options &options, std::ostream &out, std::ostream &err) {
  diagnostics errors;
  replay_request request;
  request.rules_path = options.rules;
  request.chain = options.chain;
  request.drain = options.drain;
  request.progress = options.progress;
  std::optional<list_names> names = names_for_command(options.lists_file, err);
  if (!names) {
    fmt::print(err, "nothing replayed\n");
    return exit_bad_input;
  }
  if (std::optional<std::istringstream> in = read_file(options.rules, errors)) {
    if (std::optional<std::string> wrong = not_rules(options.rules, in->view()))
      errors.push_back(*wrong);
    else
      request.rules = parse_rules(options.rules, *in, errors, names->lookup());
  }
  if (!is_builtin_chain(options.chain))
    errors.push_back(chain_option_error(options.chain));
  if (!options.control.empty())
    if (std::optional<std::istringstream> in = read_file(options.control, errors))
      request.control =
          group_by_time(parse_control(options.control, *in, control_times::allowed, errors,
                                      control_fields::checked, names->lookup()));
  if (stdin_given_twice(options.captures)) {
    errors.push_back("standard input can be read only once");
    print_all(err, errors);
    fmt::print(err, "nothing replayed\n");
    return exit_bad_input;
  }
  for (const std::string &path : options.captures) {
    try {
      request.captures.push_back(std::make_unique<capture_file>(path));
    } catch (const input_error &error) {
      errors.push_back(error.what());
    }
  }
  if (!errors.empty()) {
    print_all(err, errors);
    fmt::print(err, "nothing replayed\n");
    return exit_bad_input;
  }
  request.warnings = &err;

  // Opened only once every input is sound, so that a bad line leaves an
  // earlier page as it was.
  std::ofstream report_file;
  if (!options.report.empty()) {
    report_file.open(options.report, std::ios::binary | std::ios::trunc);
    if (!report_file) {
      fmt::print(err, "{}: cannot be written\nnothing replayed\n", options.report);
      return exit_bad_input;
    }
  }
  std::unique_ptr<filter_observer> report =
      options.format == "json" ? json_reporter(out) : text_reporter(out);
  std::unique_ptr<filter_observer> page;
  std::unique_ptr<filter_observer> both;
  if (report_file.is_open()) {
    page = html_reporter(report_file, html_limits{}, *names);
    both = tee_reporter(*report, *page);
  }
  replay_result result = replay(request, both ? *both : *report);
  out.flush();
  print_all(err, result.messages);
  if (report_file.is_open() && !finish_page(options.report, report_file, err) &&
      result.outcome == replay_outcome::replayed)
    return exit_internal;
  switch (result.outcome) {
  case replay_outcome::replayed:
    return exit_ok;
  case replay_outcome::damaged:
    fmt::print(err, "the input was damaged: the summary covers what was read before the damage\n");
    return exit_damaged;
  case replay_outcome::refused:
    fmt::print(err, "nothing replayed\n");
    return exit_bad_input;
  case replay_outcome::internal_error:
    break;
  }
  fmt::print(err, "internal error\n");
  return exit_internal;
}

subcommand add_replay_command(CLI::App &app) {
  auto replay = std::make_shared<replay_options>();
  CLI::App *command =
      app.add_subcommand("replay", "Replay captures through a rule set and show what the lists and "
                                   "their notifications do");
  command->add_option("RULES", replay->rules, "Rule file in the style of iptables-save")
      ->required();
  command->add_option("CAPTURE", replay->captures, "pcap or pcapng files, merged by timestamp")
      ->required();
  command->add_option("--chain", replay->chain, "Chain the packets go through")
      ->capture_default_str();
  command->add_option("--control", replay->control, "Control lines: [@SECONDS] add|del LIST RANGE");
  command->add_option("--lists-file", replay->lists_file,
                      "Names of lists, lines of ID NAME, that the rules and control lines may use "
                      "(default $VESKORIN_NAMES, else /etc/veskorin/names when it exists)");
  command->add_flag("--drain", replay->drain,
                    "After the last packet, run on until no entry can expire and nothing is left "
                    "to announce");
  add_format_option(command, replay->format);
  command->add_option("--report", replay->report,
                      "Also write the replay as one self-contained HTML page with charts");
  return {command,
          [replay](std::ostream &out, std::ostream &err) { return run_replay(*replay, out, err); }};
}
