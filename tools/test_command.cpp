// `veskorin test LIST ADDR`: whether the module's own containment search,
// the one its match runs per packet, finds a range of the list holding
// the address, asked of the running daemon; prints the range found and
// what kind of entry holds it.
#include "tools/daemon_commands.hpp"
#include "tools/subcommand.hpp"

#include "frontend/address.hpp"
#include "frontend/input_error.hpp"

#include "client/daemon_client.hpp"
#include "report/list_names.hpp"
#include "tools/list_text.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <memory>

namespace {

using json = nlohmann::ordered_json;

// The exit status of a test that ran and found nothing.
constexpr int exit_not_found = 1;

} // namespace

int run_test(const test_options &options, std::ostream &out, std::ostream &err) {
  std::optional<list_names> names = names_for_command(options.lists_file, err);
  if (!names)
    return exit_unreachable;
  u32 id = 0, address = 0;
  // As ipset's test: 1 for a list that does not exist, whatever the
  // spelling; 2 for what cannot be asked.
  try {
    id = names->resolve(options.list);
  } catch (const input_error &error) {
    fmt::print(err, "{}\n", error.what());
    return exit_not_found;
  }
  try {
    address = parse_address(options.address);
  } catch (const input_error &error) {
    fmt::print(err, "{}\n", error.what());
    return exit_unreachable;
  }
  status_query query;
  query.lists = false;
  list_request more;
  more.test = std::pair{id, address};
  std::optional<address_test_answer> answer;
  bool unreachable = false;
  std::string problem = query_status(
      options.runtime_dir, query, more,
      [&answer](const json &line) {
        if (line.value("type", "") == "test")
          answer = line.get<address_test_answer>();
      },
      unreachable);
  if (problem.empty() && !answer)
    problem = "the daemon's answer holds no test";
  if (!problem.empty()) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  bool found = answer->entry.has_value();
  if (!options.quiet) {
    std::string list = names->label(id);
    if (found)
      fmt::print(out, "{} is in list {}: {}\n", format_address(address), list,
                 entry_text(*answer->entry, 0));
    else if (!answer->list_exists)
      fmt::print(out, "{} is not in list {}: the daemon holds no such list\n",
                 format_address(address), list);
    else
      fmt::print(out, "{} is not in list {}\n", format_address(address), list);
  }
  return found ? exit_ok : exit_not_found;
}

subcommand add_test_command(CLI::App &app) {
  auto test = std::make_shared<test_options>();
  CLI::App *command = app.add_subcommand(
      "test", "Whether an address is in one of the running daemon's lists (exit 0 yes, 1 no)");
  command->add_option("LIST", test->list, "The list, by number or name")->required();
  command->add_option("ADDR", test->address, "An IPv4 address")->required();
  command->add_flag("-q,--quiet", test->quiet, "Print nothing; the exit status tells");
  add_numeric_flag(command);
  add_daemon_options(command, test->runtime_dir, test->lists_file);
  return {command,
          [test](std::ostream &out, std::ostream &err) { return run_test(*test, out, err); }};
}
