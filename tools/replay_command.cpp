// `veskorin replay RULES CAPTURE...`: reads and checks every input before
// the module is loaded, so that a bad line replays nothing.
#include "tools/replay.hpp"

#include "tools/commands.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <fstream>

namespace {

void print_all(std::ostream &err, const diagnostics &messages) {
  for (const std::string &message : messages)
    fmt::print(err, "{}\n", message);
}

bool open_file(const std::string &path, std::ifstream &in, diagnostics &errors) {
  in.open(path);
  if (!in)
    errors.push_back(fmt::format("{}: cannot be opened", path));
  return static_cast<bool>(in);
}

} // namespace

int run_replay(const replay_options &options, std::ostream &out, std::ostream &err) {
  diagnostics errors;
  replay_request request;
  request.rules_path = options.rules;
  request.chain = options.chain;
  request.drain = options.drain;
  request.progress = options.progress;
  if (std::ifstream in; open_file(options.rules, in, errors))
    request.rules = parse_rules(options.rules, in, errors);
  if (!is_builtin_chain(options.chain))
    errors.push_back(fmt::format("--chain takes a chain that packets enter, {}, {} or {}, not '{}'",
                                 host::input_chain, host::forward_chain, host::output_chain,
                                 options.chain));
  if (!options.control.empty())
    if (std::ifstream in; open_file(options.control, in, errors))
      request.control =
          group_by_time(parse_control(options.control, in, control_times::allowed, errors));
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

  std::unique_ptr<reporter> report =
      options.format == "json" ? json_reporter(out) : text_reporter(out);
  replay_result result = replay(request, *report);
  out.flush();
  print_all(err, result.messages);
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
