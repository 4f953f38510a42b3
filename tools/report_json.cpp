// The replay as JSON Lines: one object per line, told apart by "type".
// Every key is described in README.
#include "tools/report.hpp"
#include "tools/report_objects.hpp"

namespace {

using json = report_json;

class json_report final : public reporter {
public:
  explicit json_report(std::ostream &out) : out_(out) {}

  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    json object = timed_json("control", tick);
    object["records"] = records_json(records);
    write(object);
  }

  void notification(std::uint64_t tick, std::span<const record> records) override {
    json object = timed_json("notification", tick);
    object["index"] = ++notifications_;
    object["records"] = records_json(records);
    write(object);
  }

  void kernel_log(std::uint64_t tick, std::string_view line) override {
    json object = timed_json("log", tick);
    object["line"] = line;
    write(object);
  }

  void summary(const replay_summary &summary) override {
    std::uint64_t packets = 0;
    for (const capture_summary &capture : summary.captures) {
      write(capture_json(capture));
      packets += capture.ipv4;
    }
    for (const rule_summary &rule : summary.rules)
      write(rule_json(summary.rules_path, rule));
    for (const policy_summary &policy : summary.policies)
      write(policy_json(policy));
    for (const list_snapshot &list : summary.lists) {
      json entries = json::array();
      for (const entry_snapshot &entry : list.entries)
        entries.push_back(entry_json(entry));
      write(list_json(list, std::move(entries)));
    }
    write(end_json(summary, packets));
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
