// The replay as JSON Lines: one object per line, told apart by "type".
// Every key is described in README.
#include "tools/record_json.hpp"
#include "tools/report.hpp"
#include "tools/report_objects.hpp"

#include <string>
#include <utility>

namespace {

using json = report_json;

std::string dumped(const json &value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes each list's object as its entries are read: the same line that
// dumping the whole object would give, without holding the object.
class list_writer final : public list_visitor {
public:
  explicit list_writer(std::ostream &out) : out_(out) {}

  void list(u32 id, u32 count, std::size_t) override {
    close();
    json head{{"type", "list"}, {"list", id}, {"count", count}, {"entries", json::array()}};
    std::string text = dumped(head);
    text.resize(text.size() - 2); // open the entries' array: drop "]}"
    out_ << text;
    open_ = true;
    first_ = true;
  }

  void entry(const entry_snapshot &entry) override {
    if (!first_)
      out_ << ',';
    out_ << dumped(entry_json(entry));
    first_ = false;
  }

  // Ends the list being written, if any.
  void close() {
    if (open_)
      out_ << "]}\n";
    open_ = false;
  }

private:
  std::ostream &out_;
  bool open_ = false;
  bool first_ = true;
};

class json_report final : public reporter {
public:
  explicit json_report(std::ostream &out) : out_(out) {}

  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    write_with_records(timed_json("control", tick), records);
  }

  void notification(std::uint64_t tick, std::span<const record> records) override {
    json object = timed_json("notification", tick);
    object["index"] = ++notifications_;
    write_with_records(std::move(object), records);
  }

  void kernel_log(std::uint64_t tick, std::string_view line) override {
    json object = timed_json("log", tick);
    object["line"] = line;
    write(object);
  }

  void warning(std::uint64_t tick, std::string_view message) override {
    json object = timed_json("warning", tick);
    object["message"] = message;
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
    if (summary.lists) {
      list_writer lists(out_);
      summary.lists(lists);
      lists.close();
    }
    write(end_json(summary, packets));
  }

private:
  void write(const json &object) { out_ << dumped(object) << '\n'; }

  // Writes `head` with a last key "records" holding the records, one record
  // at a time: the line that dumping the whole object would give.
  void write_with_records(json head, std::span<const record> records) {
    head["records"] = json::array();
    std::string text = dumped(head);
    text.resize(text.size() - 2); // open the records' array: drop "]}"
    out_ << text;
    for (std::size_t i = 0; i < records.size(); ++i)
      out_ << (i ? "," : "") << dumped(record_json(records[i]));
    out_ << "]}\n";
  }

  std::ostream &out_;
  std::uint64_t notifications_ = 0;
};

} // namespace

std::unique_ptr<reporter> json_reporter(std::ostream &out) {
  return std::make_unique<json_report>(out);
}
