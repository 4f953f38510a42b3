// The replay as JSON Lines: one object per line, told apart by "type".
// Every key is described in README.
#include "frontend/address.hpp"
#include "tools/record_json.hpp"
#include "tools/report.hpp"

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

json timed(const char *type, std::uint64_t tick) {
  return json{{"type", type}, {"tick", tick}, {"seconds", static_cast<double>(tick) / HZ}};
}

json records_json(std::span<const record> records) {
  json list = json::array();
  for (const record &r : records)
    list.push_back(record_json(r));
  return list;
}

json entry_json(const entry_snapshot &entry) {
  json object{{"low", format_address(entry.low)},
              {"high", format_address(entry.high)},
              {"dynamic", entry.dynamic},
              {"ticks_left", nullptr},
              {"seconds_left", nullptr}};
  if (entry.ticks_left) {
    object["ticks_left"] = *entry.ticks_left;
    object["seconds_left"] = static_cast<double>(*entry.ticks_left) / HZ;
  }
  return object;
}

class json_report final : public reporter {
public:
  explicit json_report(std::ostream &out) : out_(out) {}

  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    json object = timed("control", tick);
    object["records"] = records_json(records);
    write(object);
  }

  void notification(std::uint64_t tick, std::span<const record> records) override {
    json object = timed("notification", tick);
    object["index"] = ++notifications_;
    object["records"] = records_json(records);
    write(object);
  }

  void kernel_log(std::uint64_t tick, std::string_view line) override {
    json object = timed("log", tick);
    object["line"] = line;
    write(object);
  }

  void summary(const replay_summary &summary) override {
    std::uint64_t packets = 0;
    for (const capture_summary &capture : summary.captures) {
      write(json{{"type", "capture"},
                 {"file", capture.path},
                 {"frames", capture.frames},
                 {"ipv4", capture.ipv4},
                 {"not_ipv4", capture.other},
                 {"malformed", capture.malformed},
                 {"damage", capture.damage.empty() ? json(nullptr) : json(capture.damage)}});
      packets += capture.ipv4;
    }
    for (const rule_summary &rule : summary.rules)
      write(json{{"type", "rule"},
                 {"file", summary.rules_path},
                 {"line", rule.line},
                 {"chain", rule.chain},
                 {"rule", rule.text},
                 {"packets", rule.counters.packets},
                 {"bytes", rule.counters.bytes}});
    for (const policy_summary &policy : summary.policies)
      write(json{{"type", "policy"},
                 {"chain", policy.chain},
                 {"policy", policy.policy},
                 {"packets", policy.counters.packets},
                 {"bytes", policy.counters.bytes}});
    for (const list_snapshot &list : summary.lists) {
      json entries = json::array();
      for (const entry_snapshot &entry : list.entries)
        entries.push_back(entry_json(entry));
      write(json{{"type", "list"}, {"list", list.id}, {"count", list.count}, {"entries", entries}});
    }
    json end = timed("end", summary.end_tick);
    end["chain"] = summary.chain;
    end["packets"] = packets;
    end["accepted"] = summary.accepted;
    end["dropped"] = summary.dropped;
    end["damaged"] = summary.damaged();
    end["notification_pending"] = summary.notification_pending;
    write(end);
  }

private:
  void write(const json &object) {
    out_ << object.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }

  std::ostream &out_;
  std::uint64_t notifications_ = 0;
};

} // namespace

std::unique_ptr<reporter> json_reporter(std::ostream &out) {
  return std::make_unique<json_report>(out);
}
