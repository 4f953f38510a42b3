// `veskorin ctl`: control lines to the running daemon's control socket.
// The lines of a file that no blank line parts form one group, and the
// records of a group travel in as few datagrams as the daemon takes, so
// that the module carries each datagram out at once; a command line's
// ranges form one group.
#include "tools/daemon_commands.hpp"
#include "tools/subcommand.hpp"

#include "frontend/control.hpp"
#include "frontend/input_file.hpp"
#include "frontend/records.hpp"
#include "frontend/runtime_sockets.hpp"
#include "frontend/words.hpp"

#include "client/daemon_client.hpp"
#include "report/list_names.hpp"

#include "frontend/address.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <tuple>

namespace {

using json = nlohmann::ordered_json;
// The numbers of the blank lines of `text`, in order.
std::vector<unsigned> blank_lines(const std::string &text) {
  std::vector<unsigned> blanks;
  std::istringstream in(text);
  std::string line;
  // Numbers start at 1, which leaves 0 free as "before the first line" in groups_of. An empty line
  // passes all_of, and '\r' is allowed so that blank lines of a CRLF file count too.
  for (unsigned number = 1; std::getline(in, line); ++number)
    if (std::all_of(line.begin(), line.end(),
                    [](char c) { return c == ' ' || c == '\t' || c == '\r'; }))
      blanks.push_back(number);
  return blanks;
}

// The records in groups: a blank line between two lines parts them.
std::vector<std::vector<record>> groups_of(const std::vector<control_line> &lines,
                                           const std::vector<unsigned> &blanks) {
  std::vector<std::vector<record>> groups;
  unsigned previous = 0;
  for (const control_line &line : lines) {
    auto blank = std::upper_bound(blanks.begin(), blanks.end(), previous);
    if (groups.empty() || (blank != blanks.end() && *blank < line.line))
      groups.emplace_back();
    groups.back().push_back(line.rec);
    previous = line.line;
  }
  return groups;
}

std::vector<std::vector<std::uint8_t>>
datagrams_of(const std::vector<std::vector<record>> &groups) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (const std::vector<record> &group : groups)
    for (std::size_t first = 0; first < group.size(); first += records_per_datagram) {
      // The last datagram of a group takes what is left: one record more than a datagram holds
      // makes two datagrams, the second with a single record. Groups do not share a datagram, and
      // an empty group yields none.
      std::size_t count = std::min(records_per_datagram, group.size() - first);
      datagrams.push_back(encode_native(std::span<const record>(group).subspan(first, count)));
    }
  return datagrams;
}

// The text of the control lines and the name its errors go by.
bool read_lines(const ctl_options &options, const list_names &names, std::string &text,
                std::string &name, std::ostream &err) {
  if (!options.file.empty()) {
    name = input_name(options.file);
    diagnostics errors;
    std::optional<std::string> read = read_input(options.file, errors);
    for (const std::string &error : errors)
      fmt::print(err, "{}\nnothing sent\n", error);
    if (!read)
      return false;
    text = *read;
    return true;
  }
  name = "the command line";
  if (options.words.size() < 3) {
    fmt::print(err, "ctl takes add|del ID RANGE... or -f FILE\nnothing sent\n");
    return false;
  }
  std::string list;
  try {
    list = std::to_string(names.resolve(options.words[1]));
  } catch (const input_error &error) {
    fmt::print(err, "{}\nnothing sent\n", error.what());
    return false;
  }
  // ipset's "add SET ENTRY timeout N" has no counterpart here.
  if (std::find(options.words.begin(), options.words.end(), "timeout") != options.words.end()) {
    fmt::print(err, "the module keeps no timeout for an entry that ctl adds: such an entry is "
                    "static and stays until it is deleted (learned entries expire after their "
                    "rule's -j VESKORIN --timeout)\nnothing sent\n");
    return false;
  }
  for (std::size_t i = 2; i < options.words.size(); ++i)
    text += fmt::format("{} {} {}\n", options.words[0], list, options.words[i]);
  return true;
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// The record a refusal names, as a person reads it.
std::string refused_record(const control_refusal &refusal, const list_names &names) {
  const record &r = refusal.refused;
  return fmt::format("{} list {} {}", op_name(r.op), names.label(r.id),
                     format_range_cidr(r.low, r.high));
}

// What the module did, in one line: "carried out 2 of 3 records: 1 added,
// 1 deleted; 1 refused".
std::string outcome_line(const control_totals &totals) {
  std::vector<std::string> done;
  auto part = [&done](std::uint64_t count, std::string_view what) {
    // Zero counts are left out, so the line lists just what happened; when nothing did, the colon
    // is dropped as well.
    if (count != 0)
      done.push_back(fmt::format("{} {}", count, what));
  };
  part(totals.added, "added");
  part(totals.deleted, "deleted");
  part(totals.already_present, "already present (unchanged)");
  part(totals.made_static,
       totals.made_static == 1 ? "learned entry made static" : "learned entries made static");
  std::string line = fmt::format("carried out {} of {}", totals.carried_out,
                                 plural(totals.records, "record", "records"));
  if (!done.empty())
    line += ": " + fmt::format("{}", fmt::join(done, ", "));
  if (totals.refused != 0)
    line += fmt::format("; {} refused", totals.refused);
  if (totals.ignored != 0)
    line += fmt::format("; {} ignored (an operation other than add and del)", totals.ignored);
  return line;
}

// A delete refused because the list holds no such entry.
bool is_absent(const control_refusal &refusal) {
  return refusal.reason.starts_with("the list holds no entry");
}

// The refusals and the module's log lines, on stderr; with `exist`, a
// delete of an absent entry is told as such, not as a refusal.
void print_refusals(const control_totals &totals, const list_names &names, bool exist,
                    std::ostream &err) {
  for (const control_refusal &refusal : totals.refusals)
    fmt::print(err, "{}: {}: {}\n", exist && is_absent(refusal) ? "absent" : "refused",
               refused_record(refusal, names), refusal.reason);
  if (totals.refusals_left_out != 0)
    fmt::print(err, "refused: {} more\n", totals.refusals_left_out);
  for (const std::string &line : totals.log)
    fmt::print(err, "module log: {}\n", line);
  if (totals.log_not_told != 0)
    fmt::print(err, "module log: {} more lines\n", totals.log_not_told);
}

// The static entries the daemon's lists `ids` hold now, as DEL records.
std::optional<std::vector<record>> static_entries(const std::string &runtime_dir,
                                                  const std::vector<u32> &ids, std::string &problem,
                                                  bool &unreachable) {
  std::vector<record> entries;
  problem = query_status(
      runtime_dir, status_query{}, lists_alone(ids),
      [&entries](const json &line) {
        if (line.value("type", "") != "list")
          return;
        list_snapshot list = line.get<list_snapshot>();
        for (const entry_snapshot &entry : list.entries)
          if (!entry.dynamic)
            entries.push_back(record{.op = VESKORIN_OP_DEL,
                                     .id = list.id,
                                     .low = entry.low,
                                     .high = entry.high,
                                     .expiry = 0});
      },
      unreachable);
  if (!problem.empty())
    return std::nullopt;
  return entries;
}

// For restore --flush: the deletes of every static entry, in the lists
// the lines name, that the lines do not add, followed by the lines' own
// records, all one group. Entries that stay are never deleted, so no
// address they hold is let through on the way.
std::optional<std::vector<record>> replacing(const std::vector<control_line> &lines,
                                             const std::string &runtime_dir, std::string &problem,
                                             bool &unreachable) {
  std::vector<u32> ids;
  // Keyed by list and exact range, so an entry counts as kept only when a line adds the very same
  // low and high. A held range that a line adds just in part is deleted, and the narrower one is
  // added after it.
  std::set<std::tuple<u32, u32, u32>> kept;
  for (const control_line &line : lines) {
    if (std::find(ids.begin(), ids.end(), line.rec.id) == ids.end())
      ids.push_back(line.rec.id);
    if (line.rec.op == VESKORIN_OP_ADD)
      kept.emplace(line.rec.id, line.rec.low, line.rec.high);
  }
  std::vector<record> records;
  // Without lines no list is named, so there is nothing to compare and the daemon is not asked.
  if (ids.empty())
    return records;
  std::optional<std::vector<record>> now = static_entries(runtime_dir, ids, problem, unreachable);
  if (!now)
    return std::nullopt;
  // If a list holds A and B and the lines add B and C, the result is: delete A, add B, add C. B is
  // sent again although the list holds it already.
  for (const record &entry : *now)
    if (!kept.contains({entry.id, entry.low, entry.high}))
      records.push_back(entry);
  for (const control_line &line : lines)
    records.push_back(line.rec);
  return records;
}

// Warns of each list that the lines give by a number that no names line
// names and that no rule uses: most likely a typing slip. The records go
// all the same, since the module makes a list on an ADD. Says nothing
// when the daemon cannot be asked: sending says why.
void warn_of_unused_lists(const std::vector<control_line> &lines, const list_names &names,
                          const std::string &runtime_dir, std::ostream &err) {
  std::vector<u32> ids;
  for (const control_line &line : lines)
    if (!names.name_of(line.rec.id) && std::find(ids.begin(), ids.end(), line.rec.id) == ids.end())
      ids.push_back(line.rec.id);
  if (ids.empty())
    return;
  // The rules in place say which lists they name: no list is walked. A
  // daemon whose rule lines do not say is not judged.
  std::set<u32> used;
  bool untold = false;
  bool unreachable = false;
  std::string problem = query_status(
      runtime_dir, status_query{.list = std::nullopt, .lists = false},
      [&used, &untold](const json &line) {
        if (line.value("type", "") != "rule")
          return;
        const auto lists = line.find("lists");
        if (lists == line.end() || !lists->is_array()) {
          untold = true;
          return;
        }
        for (const json &id : *lists)
          if (id.is_number_unsigned() && id.get<std::uint64_t>() <= 0xffffffffu)
            used.insert(static_cast<u32>(id.get<std::uint64_t>()));
          else
            untold = true; // not a list id: the answer is not judged
      },
      unreachable);
  if (!problem.empty() || untold)
    return;
  for (u32 id : ids)
    if (!used.contains(id))
      fmt::print(err,
                 "warning: no rule uses list {} and no names line names it; sent all the "
                 "same (an add makes the list)\n",
                 id);
}

// Sends, then says what was sent and what the module did with it.
int send_and_tell(const std::vector<std::vector<std::uint8_t>> &datagrams, std::size_t records,
                  const ctl_options &options, const list_names &names, std::ostream &out,
                  std::ostream &err) {
  control_totals totals;
  bool unreachable = false;
  std::string problem = send_control(options.runtime_dir, datagrams, totals, unreachable);
  if (unreachable) {
    fmt::print(err, "{}; nothing sent\n", problem);
    return exit_unreachable;
  }
  if (problem.empty())
    fmt::print(out, "sent {} of {} to {}/{}\n", plural(datagrams.size(), "datagram", "datagrams"),
               plural(records, "record", "records"), options.runtime_dir, control_socket_name);
  else
    fmt::print(out, "sent {} of {} datagrams to {}/{}\n", totals.datagrams, datagrams.size(),
               options.runtime_dir, control_socket_name);
  if (totals.datagrams != 0)
    fmt::print(out, "{}\n", outcome_line(totals));
  out.flush();
  print_refusals(totals, names, options.exist, err);
  if (!problem.empty()) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  std::uint64_t absent = 0;
  if (options.exist && totals.refusals_left_out == 0)
    absent = static_cast<std::uint64_t>(
        std::count_if(totals.refusals.begin(), totals.refusals.end(), is_absent));
  return totals.refused > absent ? exit_bad_input : exit_ok;
}

} // namespace

int run_ctl(const ctl_options &options, std::ostream &out, std::ostream &err) {
  if (!options.file.empty() && !options.words.empty()) {
    fmt::print(err, "ctl takes either add|del ID RANGE... or -f FILE, not both\nnothing sent\n");
    return exit_bad_input;
  }
  std::optional<list_names> names = names_for_command(options.lists_file, err);
  if (!names) {
    fmt::print(err, "nothing sent\n");
    return exit_bad_input;
  }
  std::string text, name;
  if (!read_lines(options, *names, text, name, err))
    return exit_bad_input;
  diagnostics errors;
  std::istringstream in(text);
  std::vector<control_line> lines = parse_control(name, in, control_times::refused, errors,
                                                  control_fields::checked, names->lookup());
  if (!errors.empty()) {
    for (const std::string &error : errors)
      fmt::print(err, "{}\n", error);
    fmt::print(err, "nothing sent\n");
    return exit_bad_input;
  }
  if (!this_process_holds_net_admin()) {
    fmt::print(err, "{}; nothing sent\n", missing_net_admin("changing the daemon's lists"));
    return exit_unreachable;
  }
  std::vector<std::vector<record>> groups;
  if (options.flush) {
    std::string problem;
    bool unreachable = false;
    std::optional<std::vector<record>> all =
        replacing(lines, options.runtime_dir, problem, unreachable);
    if (!all) {
      fmt::print(err, "{}; nothing sent\n", problem);
      return exit_unreachable;
    }
    groups.push_back(std::move(*all));
  } else {
    groups = groups_of(lines, blank_lines(text));
  }
  warn_of_unused_lists(lines, *names, options.runtime_dir, err);
  std::size_t records = 0;
  for (const std::vector<record> &group : groups)
    records += group.size();
  return send_and_tell(datagrams_of(groups), records, options, *names, out, err);
}

int run_flush(const flush_options &options, std::ostream &out, std::ostream &err) {
  std::optional<list_names> names = names_for_command(options.lists_file, err);
  if (!names)
    return exit_bad_input;
  u32 id = 0;
  try {
    id = names->resolve(options.list);
  } catch (const input_error &error) {
    fmt::print(err, "{}\nnothing sent\n", error.what());
    return exit_bad_input;
  }
  if (!this_process_holds_net_admin()) {
    fmt::print(err, "{}; nothing sent\n", missing_net_admin("flushing the daemon's lists"));
    return exit_unreachable;
  }
  std::vector<record> entries;
  bool unreachable = false, held = false;
  std::string problem = query_status(
      options.runtime_dir, status_query{}, lists_alone({id}),
      [&entries, &held](const json &line) {
        if (line.value("type", "") != "list")
          return;
        held = true;
        list_snapshot list = line.get<list_snapshot>();
        for (const entry_snapshot &entry : list.entries)
          entries.push_back(record{.op = VESKORIN_OP_DEL,
                                   .id = list.id,
                                   .low = entry.low,
                                   .high = entry.high,
                                   .expiry = 0});
      },
      unreachable);
  if (!problem.empty()) {
    fmt::print(err, "{}; nothing sent\n", problem);
    return exit_unreachable;
  }
  if (!held) {
    fmt::print(err, "the daemon holds no list {}\n", names->label(id));
    return exit_bad_input;
  }
  std::vector<std::vector<std::uint8_t>> datagrams = datagrams_of({entries});
  control_totals totals;
  problem = send_control(options.runtime_dir, datagrams, totals, unreachable);
  if (!problem.empty()) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  // A learned entry that expired between the reading and the deletes is
  // gone already, as the flush wants it.
  std::uint64_t gone = 0;
  for (const control_refusal &refusal : totals.refusals)
    gone += refusal.reason == refusal_not_held ? 1 : 0;
  fmt::print(out, "list {}: {} removed", names->label(id),
             plural(totals.deleted, "entry", "entries"));
  if (gone != 0)
    fmt::print(out, ", {} gone already (expired)", gone);
  fmt::print(out, "\n");
  out.flush();
  if (totals.refused == gone && totals.refusals_left_out == 0)
    return exit_ok;
  print_refusals(totals, *names, false, err);
  return exit_bad_input;
}

subcommand add_ctl_command(CLI::App &app) {
  auto ctl = std::make_shared<ctl_options>();
  CLI::App *command = app.add_subcommand(
      "ctl", "Change the running daemon's lists: add|del LIST RANGE..., or -f FILE of control "
             "lines");
  command->add_option("WORDS", ctl->words, "add|del LIST RANGE... (LIST a number or a name)");
  command->add_option("-f,--file", ctl->file, "Control lines (add|del LIST RANGE); - for stdin");
  command->add_flag("--exist", ctl->exist,
                    "A del of a range the list does not hold is no fault (as ipset's -exist)");
  add_daemon_options(command, ctl->runtime_dir, ctl->lists_file);
  return {command, [ctl](std::ostream &out, std::ostream &err) { return run_ctl(*ctl, out, err); }};
}

subcommand add_restore_command(CLI::App &app) {
  auto restore = std::make_shared<ctl_options>();
  CLI::App *command = app.add_subcommand(
      "restore", "Send a file of control lines to the running daemon, as ctl -f does");
  command->add_option("FILE", restore->file, "Control lines (add|del LIST RANGE); - for stdin")
      ->required();
  command->add_flag("--flush", restore->flush,
                    "Replace the static entries of the lists the file names: delete those it "
                    "does not add, in the same datagrams");
  add_daemon_options(command, restore->runtime_dir, restore->lists_file);
  return {command,
          [restore](std::ostream &out, std::ostream &err) { return run_ctl(*restore, out, err); }};
}

subcommand add_flush_command(CLI::App &app) {
  auto flush = std::make_shared<flush_options>();
  CLI::App *command = app.add_subcommand(
      "flush", "Remove every entry, static and learned, of one of the running daemon's lists");
  command->add_option("LIST", flush->list, "The list, by number or name")->required();
  add_daemon_options(command, flush->runtime_dir, flush->lists_file);
  return {command,
          [flush](std::ostream &out, std::ostream &err) { return run_flush(*flush, out, err); }};
}
