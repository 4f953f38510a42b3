// `veskorin replay RULES CAPTURE...`: reads and checks every input before
// the module is loaded, so that a bad line replays nothing.
#include "tools/replay.hpp"

#include "frontend/input_file.hpp"

#include "tools/commands.hpp"
#include "tools/report_html.hpp"
#include "tools/report_tee.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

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
  if (std::optional<std::istringstream> in = read_file(options.rules, errors))
    request.rules = parse_rules(options.rules, *in, errors);
  if (!is_builtin_chain(options.chain))
    errors.push_back(fmt::format("--chain takes a chain that packets enter, {}, {} or {}, not '{}'",
                                 host::input_chain, host::forward_chain, host::output_chain,
                                 options.chain));
  if (!options.control.empty())
    if (std::optional<std::istringstream> in = read_file(options.control, errors))
      request.control =
          group_by_time(parse_control(options.control, *in, control_times::allowed, errors));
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
  std::unique_ptr<reporter> report =
      options.format == "json" ? json_reporter(out) : text_reporter(out);
  std::unique_ptr<reporter> page;
  std::unique_ptr<reporter> both;
  if (report_file.is_open()) {
    page = html_reporter(report_file);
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
