// `veskorin status`: the running daemon's state, as text tables for a
// person or as the daemon's own JSON Lines for scripts; with --save, the
// static entries of every list as control lines that `veskorin ctl -f`
// or `veskorind --control` restore.
//
// The answer is shown as it comes, so that a large list is never held
// whole.
#include "tools/daemon_commands.hpp"
#include "tools/subcommand.hpp"

#include "frontend/address.hpp"
#include "frontend/records.hpp"
#include "frontend/words.hpp"

#include "client/daemon_client.hpp"
#include "report/list_names.hpp"
#include "report/metrics_text.hpp"
#include "tools/list_text.hpp"

#include "frontend/input_error.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <memory>

#include <set>
#include <sstream>

namespace {

using json = nlohmann::ordered_json;

std::string seconds_text(std::int64_t ticks) {
  return format_ticks_as_seconds(ticks);
}

// Shows each line of the answer as text, each part under its heading.
class text_view {
public:
  text_view(std::ostream &out, const list_names &names) : out_(out), names_(names) {}

  void show(const json &line) {
    std::string type = line.value("type", "");
    if (type == "daemon") {
      status_daemon daemon = line.get<status_daemon>();
      uptime_ticks_ = daemon.tick;
      fmt::print(out_, "veskorind (pid {}): tick {} ({} s up), rules {}, chain {}\n", daemon.pid,
                 daemon.tick, seconds_text(static_cast<std::int64_t>(daemon.tick)), daemon.rules,
                 daemon.chain);
    } else if (type == "queue") {
      heading("queues",
              "  queue    packets   accepted    dropped   not IPv4  malformed   messages  last "
              "packet  unfiltered  full/looks  kernel dropped");
      status_queue queue = line.get<status_queue>();
      queue_row(std::to_string(queue.queue), queue.counts,
                queue.last_packet_age ? fmt::format("{:.1f} s ago", *queue.last_packet_age)
                                      : std::string("never"));
      // A daemon that no rule sends packets to filters nothing, silently.
      if (queue.counts.packets == 0 && uptime_ticks_ >= quiet_queue_ticks)
        quiet_queues_.push_back(queue.queue);
    } else if (type == "queues") {
      queue_row("all", line.get<status_queues>().counts, "");
    } else if (!quiet_queues_.empty()) {
      for (unsigned queue : quiet_queues_)
        fmt::print(out_,
                   "  queue {} has had no packet in {} s: is a rule of the system's packet filter "
                   "sending packets to it? (iptables -A INPUT -j NFQUEUE --queue-num {} "
                   "--queue-bypass)\n",
                   queue, seconds_text(static_cast<std::int64_t>(uptime_ticks_)), queue);
      quiet_queues_.clear();
      show(line);
    } else if (type == "queue_socket") {
      fmt::print(out_, "queue socket: {} overruns (ENOBUFS)\n",
                 line.get<status_queue_socket>().enobufs);
    } else if (type == "queue_rule") {
      queue_rule_text(line.get<status_queue_rule>());
    } else if (type == "timer_lag") {
      status_timer_lag lag = line.get<status_timer_lag>();
      fmt::print(out_,
                 "\ntimer lag: p50 {} ticks, p99 {} ticks, max {} ticks over {} timer ticks\n",
                 lag.p50, lag.p99, lag.max, lag.samples);
    } else if (type == "fast_path") {
      fast_path_line(line.get<status_fast_path>());
    } else if (type == "sockets") {
      status_sockets sockets = line.get<status_sockets>();
      fmt::print(out_,
                 "sockets: control datagrams {} ({} cut, {} from peers without CAP_NET_ADMIN), "
                 "listeners refused {}, dropped for not reading {}, status requests {} ({} bad, "
                 "{} timed out)\n",
                 sockets.control_datagrams, sockets.control_cut, sockets.control_unprivileged,
                 sockets.events_refused, sockets.listeners_timed_out, sockets.status_requests,
                 sockets.status_bad_requests, sockets.status_timed_out);
    } else if (type == "listener") {
      status_listener listener = line.get<status_listener>();
      heading("listeners", "");
      fmt::print(out_, "  pid {} (uid {}): {} queued, {} dropped\n", listener.pid, listener.uid,
                 listener.queued, listener.dropped);
    } else if (type == "rule") {
      status_rule rule = line.get<status_rule>();
      heading("rules of " + rule.file, "");
      fmt::print(out_, "  line {:<4} {:<10} {:>8} packets {:>10} bytes  {}\n", rule.line,
                 rule.chain, rule.packets, rule.bytes, rule.rule);
    } else if (type == "policy") {
      status_policy policy = line.get<status_policy>();
      heading("policies", "");
      fmt::print(out_, "  {:<9} {:<10} {:>8} packets {:>10} bytes\n", policy.chain, policy.policy,
                 policy.packets, policy.bytes);
    } else if (type == "list") {
      heading("lists", "");
      fmt::print(out_, "  {}\n", list_heading(line, names_));
      for (const json &entry : line.at("entries"))
        fmt::print(out_, "    {}\n", entry_text(entry));
    }
  }

private:
  // The queue rules' count beside the verdicts: what they sent that the
  // daemon never judged met a full queue.
  void queue_rule_text(const status_queue_rule &rule) {
    if (!rule.found) {
      fmt::print(out_, "queue rule: cannot tell what passed a full queue: {}\n",
                 rule.problem.empty() ? std::string("not found") : rule.problem);
      return;
    }
    fmt::print(out_,
               "queue rule: {} packets sent by {} rule(s), {} verdicts; passed a full queue: {}\n",
               rule.packets, rule.rules, rule.verdicts, rule.passed_full_queue);
  }

  // Whether the fast path asked for is on, and where, or why not; nothing
  // when it was not asked for.
  void fast_path_line(const status_fast_path &fast) {
    std::string where;
    for (const std::string &name : fast.interfaces)
      where += (where.empty() ? "" : ", ") + name;
    if (where.empty())
      return;
    if (fast.on)
      fmt::print(out_, "fast path: on at the ingress of {}, mark {:#x}\n", where, fast.mark);
    else
      fmt::print(out_, "fast path: off ({}), asked for at {}\n",
                 fast.off_reason.empty() ? std::string("not loaded") : fast.off_reason, where);
  }

  // One row of the queues' table: a queue's counts, or their sums.
  void queue_row(const std::string &label, const queue_totals &counts, const std::string &age) {
    fmt::print(out_,
               "  {:<5} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>12} {:>11} {:>11} {:>15}\n",
               label, counts.packets, counts.accepted, counts.dropped, counts.not_ipv4,
               counts.malformed, counts.verdict_messages, age, counts.unfiltered,
               fmt::format("{}/{}", counts.found_full, counts.full_checks), counts.kernel_dropped);
  }

  void heading(const std::string &title, const std::string &columns) {
    if (title == heading_)
      return;
    heading_ = title;
    fmt::print(out_, "\n{}\n", title);
    if (!columns.empty())
      fmt::print(out_, "{}\n", columns);
  }

  // How long a queue may go without a packet before status asks why.
  static constexpr std::uint64_t quiet_queue_ticks = 10 * HZ;

  std::ostream &out_;
  // Borrowed, like the stream, so both must outlive the view.
  const list_names &names_;
  std::uint64_t uptime_ticks_ = 0;
  // Queue numbers waiting for the table to end; emptied once their notes are printed.
  std::vector<unsigned> quiet_queues_;
  std::string heading_;
};

// Writes the static entries of each list as control lines.
void save_lines(const json &line, const list_names &names, std::ostream &out, std::ostream &err) {
  if (line.value("type", "") != "list")
    return;
  list_snapshot list = line.get<list_snapshot>();
  u32 id = list.id;
  if (std::optional<std::string> name = names.name_of(id))
    fmt::print(out, "# list {}\n", names.label(id));
  for (const entry_snapshot &entry : list.entries) {
    if (entry.dynamic)
      continue;
    u32 low = entry.low;
    u32 high = entry.high;
    if (low > high) {
      // A control line cannot name such a range; it holds no address.
      fmt::print(err,
                 "list {}: the entry {}-{} (low above high) cannot be written as a control "
                 "line and is left out\n",
                 id, format_address(low), format_address(high));
      continue;
    }
    // As restore reads it back: a prefix as A/LEN.
    fmt::print(out, "add {} {}\n", id, format_range_cidr(low, high));
  }
}

// The lists a command names, as numbers; none with the fault printed.
std::optional<std::vector<u32>> resolve_all(const std::vector<std::string> &words,
                                            const list_names &names, std::ostream &err) {
  // One word that fails to resolve drops the whole result, including ids already found, so the
  // daemon is not asked for part of a request.
  std::vector<u32> ids;
  try {
    for (const std::string &word : words)
      ids.push_back(names.resolve(word));
  } catch (const input_error &error) {
    fmt::print(err, "{}\n", error.what());
    return std::nullopt;
  }
  return ids;
}

} // namespace

int run_status(const status_options &options, std::ostream &out, std::ostream &err) {
  std::optional<list_names> names = names_for_command(options.lists_file, err);
  if (!names)
    return exit_bad_input;
  std::vector<std::string> words = options.save_lists;
  if (options.list)
    words.push_back(*options.list);
  std::optional<std::vector<u32>> ids = resolve_all(words, *names, err);
  if (!ids)
    return exit_bad_input;
  list_request more;
  more.ids = *ids;
  if (options.format == "prometheus" && !options.save)
    more.entries = false;
  text_view text(out, *names);
  std::set<u32> lists_seen;
  std::string error_line;
  std::vector<json> metrics;
  // With --list, nothing is shown until the list is seen, so that a list
  // the daemon does not hold gets its error alone.
  std::ostringstream held;
  bool holding = options.list.has_value();
  std::ostream &shown = holding ? static_cast<std::ostream &>(held) : out;
  text_view held_text(shown, *names);
  if (options.save)
    fmt::print(out, "{}\n", saved_lists_heading);
  bool unreachable = false;
  std::string problem = query_status(
      options.runtime_dir, status_query{}, more,
      [&](const json &line) {
        std::string type = line.value("type", "");
        if (type == "error")
          error_line = line.value("message", "");
        if (type == "list") {
          lists_seen.insert(line.at("list").get<u32>());
          if (holding) {
            out << held.str();
            held.str("");
            holding = false;
          }
        }
        std::ostream &to = holding ? static_cast<std::ostream &>(held) : out;
        if (options.save)
          save_lines(line, *names, out, err);
        else if (options.format == "prometheus")
          metrics.push_back(line);
        else if (options.format == "json")
          fmt::print(to, "{}\n", line.dump());
        else
          (holding ? held_text : text).show(line);
      },
      unreachable);
  if (problem.empty() && error_line.empty() && options.format == "prometheus" && !options.save)
    out << prometheus_text(metrics, *names);
  out.flush();
  if (!problem.empty()) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  if (!error_line.empty()) {
    fmt::print(err, "the daemon refused the request: {}\n", error_line);
    return exit_unreachable;
  }
  for (u32 id : *ids)
    if (!lists_seen.contains(id)) {
      fmt::print(err, "the daemon holds no list {}\n", names->label(id));
      return exit_bad_input;
    }
  return exit_ok;
}

subcommand add_save_command(CLI::App &app) {
  auto save = std::make_shared<status_options>();
  save->save = true;
  CLI::App *command = app.add_subcommand(
      "save", "Print the static entries of the running daemon's lists as control lines");
  command->add_option("LIST", save->save_lists, "Lists to save, by number or name (default: all)");
  add_numeric_flag(command);
  add_daemon_options(command, save->runtime_dir, save->lists_file);
  return {command,
          [save](std::ostream &out, std::ostream &err) { return run_status(*save, out, err); }};
}

subcommand add_status_command(CLI::App &app) {
  auto status = std::make_shared<status_options>();
  CLI::App *command =
      app.add_subcommand("status", "Show the running daemon's counters, listeners and lists");
  command
      ->add_option("--format", status->format,
                   "Output: text, json (JSON Lines) or prometheus (its text format)")
      ->check(CLI::IsMember({"text", "json", "prometheus"}))
      ->capture_default_str();
  command->add_option("--list", status->list, "Show this list alone, by number or name");
  command->add_flag("--save", status->save,
                    "Print the static entries of every list as control lines, which "
                    "veskorin restore or veskorind --control restore (as veskorin save)");
  add_numeric_flag(command);
  add_daemon_options(command, status->runtime_dir, status->lists_file);
  return {command,
          [status](std::ostream &out, std::ostream &err) { return run_status(*status, out, err); }};
}
