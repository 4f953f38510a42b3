// `veskorin status`: the running daemon's state, as text tables for a
// person or as the daemon's own JSON Lines for scripts; with --save, the
// static entries of every list as control lines that `veskorin ctl -f`
// or `veskorind --control` restore.
//
// The answer is shown as it comes, so that a large list is never held
// whole.
#include "tools/daemon_commands.hpp"

#include "frontend/address.hpp"
#include "frontend/records.hpp"
#include "frontend/words.hpp"

#include "tools/daemon_client.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

namespace {

using json = nlohmann::ordered_json;

std::string seconds_text(std::int64_t ticks) {
  return format_ticks_as_seconds(ticks);
}

// Addresses as the answer writes them.
u32 address_of(const json &value) {
  return parse_address(value.get<std::string>());
}

std::string entry_text(const json &entry) {
  u32 low = address_of(entry.at("low"));
  u32 high = address_of(entry.at("high"));
  bool dynamic = entry.at("dynamic").get<bool>();
  std::string text =
      fmt::format("{:<32} {}", format_range(low, high), dynamic ? "dynamic" : "static");
  if (!entry.at("ticks_left").is_null()) {
    std::int64_t left = entry.at("ticks_left").get<std::int64_t>();
    text += left >= 0 ? fmt::format(", expires in {} s", seconds_text(left))
                      : fmt::format(", expired {} s ago, awaiting the sweep", seconds_text(-left));
  } else if (dynamic) {
    text += ", no expiry";
  }
  return text;
}

// Shows each line of the answer as text, each part under its heading.
class text_view {
public:
  explicit text_view(std::ostream &out) : out_(out) {}

  void show(const json &line) {
    std::string type = line.value("type", "");
    if (type == "daemon") {
      std::uint64_t tick = line.at("tick").get<std::uint64_t>();
      fmt::print(out_, "veskorind (pid {}): tick {} ({} s up), rules {}, chain {}\n",
                 line.at("pid").get<long>(), tick, seconds_text(static_cast<std::int64_t>(tick)),
                 line.at("rules").get<std::string>(), line.at("chain").get<std::string>());
    } else if (type == "queue") {
      heading("queues",
              "  queue    packets   accepted    dropped   not IPv4  malformed   messages  last "
              "packet  unfiltered  full/looks  kernel dropped");
      const json &age = line.at("last_packet_age");
      fmt::print(
          out_, "  {:<5} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>12} {:>11} {:>11} {:>15}\n",
          line.at("queue").get<unsigned>(), count(line, "packets"), count(line, "accepted"),
          count(line, "dropped"), count(line, "not_ipv4"), count(line, "malformed"),
          count(line, "verdict_messages"),
          age.is_null() ? std::string("never") : fmt::format("{:.1f} s ago", age.get<double>()),
          count(line, "unfiltered"),
          fmt::format("{}/{}", count(line, "found_full"), count(line, "full_checks")),
          count(line, "kernel_dropped"));
    } else if (type == "queue_socket") {
      fmt::print(out_, "queue socket: {} overruns (ENOBUFS)\n", count(line, "enobufs"));
    } else if (type == "timer_lag") {
      fmt::print(
          out_, "\ntimer lag: p50 {} ticks, p99 {} ticks, max {} ticks over {} timer ticks\n",
          count(line, "p50"), count(line, "p99"), count(line, "max"), count(line, "samples"));
    } else if (type == "sockets") {
      fmt::print(out_,
                 "sockets: control datagrams {} ({} cut, {} from peers without CAP_NET_ADMIN), "
                 "listeners refused {}, dropped for not reading {}, status requests {} ({} bad, "
                 "{} timed out)\n",
                 count(line, "control_datagrams"), count(line, "control_cut"),
                 count(line, "control_unprivileged"), count(line, "events_refused"),
                 count(line, "listeners_timed_out"), count(line, "status_requests"),
                 count(line, "status_bad_requests"), count(line, "status_timed_out"));
    } else if (type == "listener") {
      heading("listeners", "");
      fmt::print(out_, "  pid {} (uid {}): {} queued, {} dropped\n", count(line, "pid"),
                 count(line, "uid"), count(line, "queued"), count(line, "dropped"));
    } else if (type == "rule") {
      heading("rules of " + line.at("file").get<std::string>(), "");
      fmt::print(out_, "  line {:<4} {:<10} {:>8} packets {:>10} bytes  {}\n", count(line, "line"),
                 line.at("chain").get<std::string>(), count(line, "packets"), count(line, "bytes"),
                 line.at("rule").get<std::string>());
    } else if (type == "policy") {
      heading("policies", "");
      fmt::print(out_, "  {:<9} {:<10} {:>8} packets {:>10} bytes\n",
                 line.at("chain").get<std::string>(), line.at("policy").get<std::string>(),
                 count(line, "packets"), count(line, "bytes"));
    } else if (type == "list") {
      heading("lists", "");
      const json &entries = line.at("entries");
      const auto references = count(line, "count");
      fmt::print(out_, "  list {}: {} {}, {} {}\n", count(line, "list"), references,
                 references == 1 ? "reference" : "references", entries.size(),
                 entries.size() == 1 ? "entry" : "entries");
      for (const json &entry : entries)
        fmt::print(out_, "    {}\n", entry_text(entry));
    }
  }

private:
  static std::uint64_t count(const json &line, const char *key) {
    return line.at(key).get<std::uint64_t>();
  }
  void heading(const std::string &title, const std::string &columns) {
    if (title == heading_)
      return;
    heading_ = title;
    fmt::print(out_, "\n{}\n", title);
    if (!columns.empty())
      fmt::print(out_, "{}\n", columns);
  }

  std::ostream &out_;
  std::string heading_;
};

// Writes the static entries of each list as control lines.
void save_lines(const json &line, std::ostream &out, std::ostream &err) {
  if (line.value("type", "") != "list")
    return;
  u32 id = line.at("list").get<u32>();
  for (const json &entry : line.at("entries")) {
    if (entry.at("dynamic").get<bool>())
      continue;
    u32 low = address_of(entry.at("low"));
    u32 high = address_of(entry.at("high"));
    if (low > high) {
      // A control line cannot name such a range; it holds no address.
      fmt::print(err,
                 "list {}: the entry {}-{} (low above high) cannot be written as a control "
                 "line and is left out\n",
                 id, format_address(low), format_address(high));
      continue;
    }
    fmt::print(out, "{}\n",
               format_control_line(
                   record{.op = VESKORIN_OP_ADD, .id = id, .low = low, .high = high, .expiry = 0}));
  }
}

} // namespace

int run_status(const status_options &options, std::ostream &out, std::ostream &err) {
  status_query query{.list = options.list, .lists = true};
  text_view text(out);
  bool any_list = false;
  std::string error_line;
  if (options.save)
    fmt::print(out, "# the static entries of veskorind's lists, as control lines\n");
  bool unreachable = false;
  std::string problem = query_status(
      options.runtime_dir, query,
      [&](const json &line) {
        std::string type = line.value("type", "");
        if (type == "error")
          error_line = line.value("message", "");
        if (type == "list")
          any_list = true;
        if (options.save)
          save_lines(line, out, err);
        else if (options.format == "json")
          fmt::print(out, "{}\n", line.dump());
        else
          text.show(line);
      },
      unreachable);
  out.flush();
  if (!problem.empty()) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  if (!error_line.empty()) {
    fmt::print(err, "the daemon refused the request: {}\n", error_line);
    return exit_unreachable;
  }
  if (options.list && !any_list) {
    fmt::print(err, "the daemon holds no list {}\n", *options.list);
    return exit_bad_input;
  }
  return exit_ok;
}
