#include "report/metrics_text.hpp"

#include "client/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

namespace {

using json = nlohmann::ordered_json;
using labels = std::vector<std::pair<std::string, std::string>>;

// `value` as the status answer's text holds it: every byte sequence that
// is not UTF-8 in its place as U+FFFD, as the JSON library writes it.
std::string as_utf8(const std::string &value) {
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return value;
  return json::parse(json(value).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

std::string escaped(const std::string &raw) {
  std::string value = as_utf8(raw);
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"')
      out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// The metric families in the order they were first met, each with its
// samples together, as the format wants them.
class families {
public:
  void add(const std::string &name, const char *type, const char *help, const labels &with,
           std::uint64_t value) {
    add_sample(name, type, help, name, with, fmt::format("{}", value));
  }
  void add_gauge(const std::string &name, const char *help, const labels &with, double value) {
    add_sample(name, "gauge", help, name, with, fmt::format("{}", value));
  }
  // A histogram of `bounds` (cumulative counts), its sum and count.
  void add_histogram(const std::string &name, const char *help,
                     const std::vector<std::pair<std::uint64_t, std::uint64_t>> &at_most,
                     std::uint64_t sum, std::uint64_t count) {
    for (const auto &[bound, samples] : at_most)
      add_sample(name, "histogram", help, name + "_bucket", {{"le", std::to_string(bound)}},
                 fmt::format("{}", samples));
    add_sample(name, "histogram", help, name + "_bucket", {{"le", "+Inf"}},
               fmt::format("{}", count));
    add_sample(name, "histogram", help, name + "_sum", {}, fmt::format("{}", sum));
    add_sample(name, "histogram", help, name + "_count", {}, fmt::format("{}", count));
  }

  [[nodiscard]] std::string text() const {
    std::string out;
    for (const std::string &name : order_) {
      const family &f = by_name_.at(name);
      out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, f.help, name, f.type);
      for (const std::string &sample : f.samples)
        out += sample;
    }
    return out;
  }

private:
  struct family {
    std::string type, help;
    std::vector<std::string> samples;
  };
  void add_sample(const std::string &name, const char *type, const char *help,
                  const std::string &sample_name, const labels &with, const std::string &value) {
    auto [at, fresh] = by_name_.try_emplace(name, family{type, help, {}});
    if (fresh)
      order_.push_back(name);
    std::string text = sample_name;
    if (!with.empty()) {
      text += '{';
      for (std::size_t i = 0; i < with.size(); ++i)
        text +=
            fmt::format("{}{}=\"{}\"", i == 0 ? "" : ",", with[i].first, escaped(with[i].second));
      text += '}';
    }
    at->second.samples.push_back(text + " " + value + "\n");
  }

  std::vector<std::string> order_;
  std::map<std::string, family> by_name_;
};

std::uint64_t count(const json &line, const char *key) {
  return line.value(key, std::uint64_t{0});
}

void queue_metrics(families &out, const status_queue &line) {
  labels queue{{"queue", std::to_string(line.queue)}};
  auto with = [&queue](const char *key, const char *value) {
    labels more = queue;
    more.emplace_back(key, value);
    return more;
  };
  const queue_totals &counts = line.counts;
  out.add("veskorin_queue_packets_total", "counter", "Packets read from the queue", queue,
          counts.packets);
  out.add("veskorin_queue_verdicts_total", "counter", "Verdicts given, by verdict",
          with("verdict", "accept"), counts.accepted);
  out.add("veskorin_queue_verdicts_total", "counter", "Verdicts given, by verdict",
          with("verdict", "drop"), counts.dropped);
  out.add("veskorin_queue_not_ipv4_packets_total", "counter",
          "Packets that were not IPv4, accepted unfiltered", queue, counts.not_ipv4);
  out.add("veskorin_queue_malformed_packets_total", "counter",
          "IPv4 packets with a malformed header, accepted unfiltered", queue, counts.malformed);
  out.add("veskorin_queue_verdict_messages_total", "counter", "Verdict messages sent to the kernel",
          queue, counts.verdict_messages);
  out.add("veskorin_queue_unfiltered_packets_total", "counter",
          "Packets the kernel let through unfiltered while the queue was full (fail-open)", queue,
          counts.unfiltered);
  out.add("veskorin_queue_kernel_dropped_packets_total", "counter",
          "Packets the kernel dropped at the queue", queue, counts.kernel_dropped);
  if (line.last_packet_age)
    out.add_gauge("veskorin_queue_last_packet_age_seconds", "Seconds since the queue's last packet",
                  queue, *line.last_packet_age);
}

void socket_metrics(families &out, const status_sockets &line) {
  out.add("veskorin_control_datagrams_total", "counter", "Datagrams read on the control socket", {},
          line.control_datagrams);
  out.add("veskorin_control_datagrams_cut_total", "counter",
          "Control datagrams longer than the daemon takes, cut", {}, line.control_cut);
  out.add("veskorin_control_datagrams_unprivileged_total", "counter",
          "Control datagrams from peers without CAP_NET_ADMIN, ignored", {},
          line.control_unprivileged);
  const char *records = "Records of control datagrams, by what the module did with them";
  out.add("veskorin_control_records_total", "counter", records, {{"outcome", "carried_out"}},
          line.control_carried_out);
  out.add("veskorin_control_records_total", "counter", records, {{"outcome", "refused"}},
          line.control_refused);
  std::uint64_t rest =
      line.control_records -
      std::min(line.control_records, line.control_carried_out + line.control_refused);
  out.add("veskorin_control_records_total", "counter", records, {{"outcome", "ignored"}}, rest);
  out.add("veskorin_listeners_refused_total", "counter",
          "Events peers refused for want of CAP_NET_ADMIN", {}, line.events_refused);
  out.add("veskorin_listeners_timed_out_total", "counter",
          "Events listeners dropped for not reading", {}, line.listeners_timed_out);
  out.add("veskorin_listener_dropped_datagrams_total", "counter",
          "Notification datagrams that listeners lost for a full queue, those gone included", {},
          line.listener_datagrams_dropped);
  out.add("veskorin_status_requests_total", "counter", "Requests on the status socket", {},
          line.status_requests);
}

// The timer's lag as a histogram of its bounds, their sum and count.
void timer_lag_metrics(families &out, const status_timer_lag &lag) {
  if (lag.at_most)
    out.add_histogram("veskorin_timer_lag_ticks",
                      "Ticks between a timer's due tick and the tick it ran at", *lag.at_most,
                      lag.sum, lag.samples);
}

} // namespace

std::string prometheus_text(const std::vector<json> &status, const list_names &names) {
  families out;
  std::uint64_t listeners = 0, queued = 0, dropped = 0;
  for (const json &line : status) {
    std::string type = line.value("type", "");
    if (type == "daemon") {
      out.add_gauge("veskorin_uptime_seconds", "Seconds since the daemon loaded the module", {},
                    line.value("seconds", 0.0));
    } else if (type == "queue") {
      queue_metrics(out, line.get<status_queue>());
    } else if (type == "queue_socket") {
      out.add("veskorin_queue_socket_enobufs_total", "counter",
              "Times the queue's socket overran: the kernel said it dropped messages for want of "
              "room",
              {}, line.get<status_queue_socket>().enobufs);
    } else if (type == "queue_rule") {
      if (status_queue_rule rule = line.get<status_queue_rule>(); rule.found) {
        out.add("veskorin_queue_rule_packets_total", "counter",
                "Packets the packet filter's rules sent to the daemon's queues", {}, rule.packets);
        out.add("veskorin_queue_rule_passed_full_queue_total", "counter",
                "Packets the queue rules sent that met a full queue and had no verdict", {},
                rule.passed_full_queue);
      }
    } else if (type == "timer_lag") {
      timer_lag_metrics(out, line.get<status_timer_lag>());
    } else if (type == "reloads") {
      status_reloads reloads = line.get<status_reloads>();
      const char *help = "Reloads of the rules finished, by outcome";
      out.add("veskorin_reloads_total", "counter", help, {{"outcome", "ok"}}, reloads.ok);
      out.add("veskorin_reloads_total", "counter", help, {{"outcome", "failed"}}, reloads.failed);
    } else if (type == "fast_path") {
      if (status_fast_path fast = line.get<status_fast_path>(); !fast.interfaces.empty())
        out.add_gauge("veskorin_fast_path_on",
                      "1 while the fast path asked for runs in the kernel, 0 when it was refused",
                      {}, fast.on ? 1.0 : 0.0);
    } else if (type == "notifications") {
      status_notifications sent = line.get<status_notifications>();
      out.add("veskorin_notification_datagrams_total", "counter",
              "Notification datagrams the module broadcast", {}, sent.datagrams);
      out.add("veskorin_notification_records_total", "counter",
              "Records of notification datagrams, by operation", {{"op", "add"}}, sent.add_records);
      out.add("veskorin_notification_records_total", "counter",
              "Records of notification datagrams, by operation", {{"op", "del"}}, sent.del_records);
    } else if (type == "sockets") {
      socket_metrics(out, line.get<status_sockets>());
    } else if (type == "listener") {
      status_listener listener = line.get<status_listener>();
      ++listeners;
      queued += listener.queued;
      dropped += listener.dropped;
      // Each listener's own, by its process: a bridge's shows beside what
      // its health calls daemon_dropped.
      out.add("veskorin_listener_peer_dropped_datagrams", "gauge",
              "Notification datagrams one listener connected now lost for falling behind, by its "
              "process",
              {{"pid", std::to_string(listener.pid)}, {"uid", std::to_string(listener.uid)}},
              listener.dropped);
    } else if (type == "rule") {
      status_rule rule = line.get<status_rule>();
      labels with{{"file", rule.file},
                  {"line", std::to_string(rule.line)},
                  {"chain", rule.chain},
                  {"rule", rule.rule}};
      out.add("veskorin_rule_packets_total", "counter", "Packets that reached the rule", with,
              rule.packets);
      out.add("veskorin_rule_bytes_total", "counter", "Bytes of the packets that reached the rule",
              with, rule.bytes);
    } else if (type == "policy") {
      status_policy policy = line.get<status_policy>();
      labels with{{"chain", policy.chain}, {"policy", policy.policy}};
      out.add("veskorin_policy_packets_total", "counter",
              "Packets that reached the end of a built-in chain", with, policy.packets);
      out.add("veskorin_policy_bytes_total", "counter",
              "Bytes of the packets that reached the end of a built-in chain", with, policy.bytes);
    } else if (type == "list") {
      u32 id = line.value("list", u32{0});
      labels list{{"list", std::to_string(id)}};
      if (std::optional<std::string> name = names.name_of(id))
        list.emplace_back("name", *name);
      auto kind = [&list](const char *value) {
        labels more = list;
        more.emplace_back("kind", value);
        return more;
      };
      out.add("veskorin_list_entries", "gauge", "Entries of a list, static or learned (dynamic)",
              kind("static"), count(line, "static"));
      out.add("veskorin_list_entries", "gauge", "Entries of a list, static or learned (dynamic)",
              kind("dynamic"), count(line, "dynamic"));
      out.add("veskorin_list_references", "gauge",
              "References on a list: rules that name it and entries it holds", list,
              count(line, "count"));
    }
  }
  out.add("veskorin_listeners", "gauge", "Members of the notification group", {}, listeners);
  out.add("veskorin_listener_queued_datagrams", "gauge",
          "Notification datagrams waiting for the listeners", {}, queued);
  out.add("veskorin_listener_dropped_datagrams", "gauge",
          "Notification datagrams the listeners connected now lost for falling behind", {},
          dropped);
  return out.text();
}
