// `veskorin list [LIST...]`: the daemon's lists alone, each a header with
// its number of entries and then one entry a line, in the tree's order,
// as the module holds them at one moment; `--format json` writes the
// status answer's `list` objects, with the list's name when it has one.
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

#include <set>

namespace {

using json = nlohmann::ordered_json;

void show(const json &line, const list_names &names, const std::string &format, bool first,
          std::ostream &out) {
  u32 id = line.at("list").get<u32>();
  if (format == "json") {
    json named = line;
    if (std::optional<std::string> name = names.name_of(id))
      named["name"] = *name;
    // An entry that is exactly a prefix also as A/LEN, beside low and high.
    if (named.contains("entries"))
      for (json &entry : named["entries"]) {
        const auto read = entry.get<entry_snapshot>();
        if (std::optional<unsigned> length = prefix_length(read.low, read.high))
          entry["cidr"] = fmt::format("{}/{}", format_address(read.low), *length);
      }
    fmt::print(out, "{}\n", named.dump());
    return;
  }
  fmt::print(out, "{}{}\n", first ? "" : "\n", list_heading(line, names));
  if (line.contains("entries"))
    for (const json &entry : line.at("entries"))
      fmt::print(out, "  {}\n", entry_text(entry));
}

} // namespace

int run_list(const list_options &options, std::ostream &out, std::ostream &err) {
  std::optional<list_names> names = names_for_command(options.lists_file, err);
  if (!names)
    return exit_bad_input;
  std::vector<u32> ids;
  try {
    for (const std::string &word : options.lists)
      ids.push_back(names->resolve(word));
  } catch (const input_error &error) {
    fmt::print(err, "{}\n", error.what());
    return exit_bad_input;
  }
  std::set<u32> seen;
  list_request request = lists_alone(ids);
  request.entries = !options.terse;
  bool unreachable = false;
  std::string problem = query_status(
      options.runtime_dir, status_query{}, request,
      [&](const json &line) {
        if (line.value("type", "") != "list")
          return;
        show(line, *names, options.format, seen.empty(), out);
        seen.insert(line.at("list").get<u32>());
      },
      unreachable);
  out.flush();
  if (!problem.empty()) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  int status = exit_ok;
  for (u32 id : ids)
    if (!seen.contains(id)) {
      fmt::print(err, "the daemon holds no list {}\n", names->label(id));
      status = exit_bad_input;
    }
  return status;
}

subcommand add_list_command(CLI::App &app) {
  auto list = std::make_shared<list_options>();
  CLI::App *command =
      app.add_subcommand("list", "Show the running daemon's lists and their entries");
  command->add_option("LIST", list->lists, "Lists to show, by number or name (default: all)");
  add_format_option(command, list->format);
  command->add_flag("-t,--terse", list->terse,
                    "Each list's header alone, its references and entries counted, no entries");
  add_numeric_flag(command);
  add_daemon_options(command, list->runtime_dir, list->lists_file);
  return {command,
          [list](std::ostream &out, std::ostream &err) { return run_list(*list, out, err); }};
}
