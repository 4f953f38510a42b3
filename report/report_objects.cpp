#include "report/report_objects.hpp"

#include "frontend/address.hpp"
#include "report/clock.hpp"
#include "report/record_json.hpp"

report_json timed_json(const char *type, std::uint64_t tick) {
  return report_json{{"type", type}, {"tick", tick}, {"seconds", static_cast<double>(tick) / HZ}};
}

report_json records_json(std::span<const record> records) {
  report_json list = report_json::array();
  for (const record &r : records)
    list.push_back(record_json(r));
  return list;
}

report_json entry_json(const entry_snapshot &entry) {
  report_json object{{"low", format_address(entry.low)},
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

report_json capture_json(const capture_summary &capture) {
  report_json object{
      {"type", "capture"},
      {"file", capture.path},
      {"frames", capture.frames},
      {"ipv4", capture.ipv4},
      {"not_ipv4", capture.other},
      {"malformed", capture.malformed},
      {"steps_back", capture.steps_back},
      {"damage", capture.damage.empty() ? report_json(nullptr) : report_json(capture.damage)}};
  // Only a capture that marks directions has frames of the other one.
  if (capture.other_direction != 0)
    object["other_direction"] = capture.other_direction;
  return object;
}

report_json rule_json(const std::string &rules_path, const rule_summary &rule) {
  return report_json{{"type", "rule"},
                     {"file", rules_path},
                     {"line", rule.line},
                     {"chain", rule.chain},
                     {"rule", rule.text},
                     {"packets", rule.counters.packets},
                     {"bytes", rule.counters.bytes}};
}

report_json policy_json(const policy_summary &policy) {
  return report_json{{"type", "policy"},
                     {"chain", policy.chain},
                     {"policy", policy.policy},
                     {"packets", policy.counters.packets},
                     {"bytes", policy.counters.bytes}};
}

report_json list_json(const list_snapshot &list, report_json entries) {
  return report_json{
      {"type", "list"}, {"list", list.id}, {"count", list.count}, {"entries", std::move(entries)}};
}

report_json end_json(const filter_summary &summary, std::uint64_t packets) {
  report_json end = timed_json("end", summary.end_tick);
  end["chain"] = summary.chain;
  end["packets"] = packets;
  end["accepted"] = summary.accepted;
  end["dropped"] = summary.dropped;
  end["damaged"] = summary.damaged();
  end["notification_pending"] = summary.notification_pending;
  end["start_utc"] = nullptr;
  end["start_epoch"] = nullptr;
  if (summary.start_nanoseconds) {
    end["start_utc"] = format_utc(*summary.start_nanoseconds);
    end["start_epoch"] = static_cast<double>(*summary.start_nanoseconds) / 1e9;
  }
  return end;
}
