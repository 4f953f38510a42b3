// The replay as JSON Lines: one object per line, told apart by "type".
// Every key is described in README. Events, records, the summary's
// captures, rules, policies, lists and entries are written straight into
// the report's buffer, key by key, exactly as the JSON library dumps the
// same objects (report_objects.hpp); the end, once per replay, is built and
// dumped by the library.
#include "report/record_json.hpp"
#include "report/report.hpp"
#include "report/report_buffer.hpp"
#include "report/report_objects.hpp"

#include <array>
#include <string>

namespace {

using json = report_json;

std::string dumped(const json &value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Ticks as seconds (ticks / HZ, a double) as the JSON library writes them,
// in its own shortest form. That form takes a few hundred instructions to
// find, and events and entries come back to the same few values over and
// over, so the text is kept for the last tick count seen in each of 1024
// slots.
class seconds_writer {
public:
  void put(report_buffer &out, std::int64_t ticks) {
    slot &kept = slots_[static_cast<std::uint64_t>(ticks) % slots_.size()];
    if (kept.length == 0 || kept.ticks != ticks) {
      char *end = nlohmann::detail::to_chars(kept.text.data(), kept.text.data() + kept.text.size(),
                                             static_cast<double>(ticks) / HZ);
      kept.ticks = ticks;
      kept.length = static_cast<std::uint8_t>(end - kept.text.data());
    }
    out.put(std::string_view(kept.text.data(), kept.length));
  }

private:
  struct slot {
    std::int64_t ticks = 0;
    std::uint8_t length = 0; // 0 while the slot holds nothing
    // Room for any double the library writes: sign, 17 digits, point and
    // exponent, 24 bytes at most.
    std::array<char, 32> text{};
  };
  std::array<slot, 1024> slots_{};
};

// A string as the JSON library dumps it: printable ASCII but for the quote
// and the backslash passes as it is; anything else goes through the
// library, which escapes it and replaces what is not UTF-8.
void put_string(report_buffer &out, std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e || c == '"' ||
        c == '\\') {
      out.put(dumped(json(std::string(text))));
      return;
    }
  out.put('"');
  out.put(text);
  out.put('"');
}

// {"type":TYPE,"tick":N,"seconds":S  (the object left open)
void put_timed(report_buffer &out, seconds_writer &seconds, std::string_view type,
               std::uint64_t tick) {
  out.put(R"({"type":")");
  out.put(type);
  out.put(R"(","tick":)");
  out.put_unsigned(tick);
  out.put(R"(,"seconds":)");
  seconds.put(out, static_cast<std::int64_t>(tick));
}

// ,"records":[...]} and the end of the line.
void put_records(report_buffer &out, std::span<const record> records) {
  out.put(R"(,"records":[)");
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0)
      out.put(',');
    put_record_json(out, records[i]);
    out.flush_when_full();
  }
  out.put("]}\n");
}

// {"low":"A","high":"B","dynamic":D,"ticks_left":N,"seconds_left":S}, as
// entry_json dumps.
void put_entry(report_buffer &out, seconds_writer &seconds, const entry_snapshot &entry) {
  out.put(R"({"low":")");
  out.put_address(entry.low);
  out.put(R"(","high":")");
  out.put_address(entry.high);
  out.put(entry.dynamic ? R"(","dynamic":true,"ticks_left":)"
                        : R"(","dynamic":false,"ticks_left":)");
  if (entry.ticks_left) {
    out.put_signed(*entry.ticks_left);
    out.put(R"(,"seconds_left":)");
    seconds.put(out, *entry.ticks_left);
    out.put('}');
  } else {
    out.put(R"(null,"seconds_left":null})");
  }
}

// The summary's objects as capture_json, rule_json and policy_json dump
// them, each ending its line.
void put_capture(report_buffer &out, const capture_summary &capture) {
  out.put(R"({"type":"capture","file":)");
  put_string(out, capture.path);
  out.put(R"(,"frames":)");
  out.put_unsigned(capture.frames);
  out.put(R"(,"ipv4":)");
  out.put_unsigned(capture.ipv4);
  out.put(R"(,"not_ipv4":)");
  out.put_unsigned(capture.other);
  out.put(R"(,"malformed":)");
  out.put_unsigned(capture.malformed);
  out.put(R"(,"steps_back":)");
  out.put_unsigned(capture.steps_back);
  out.put(R"(,"damage":)");
  if (capture.damage.empty())
    out.put("null");
  else
    put_string(out, capture.damage);
  // Only a capture that marks directions has frames of the other one.
  if (capture.other_direction != 0) {
    out.put(R"(,"other_direction":)");
    out.put_unsigned(capture.other_direction);
  }
  out.put("}\n");
}

void put_counters(report_buffer &out, const kernel::counters &counters) {
  out.put(R"(,"packets":)");
  out.put_unsigned(counters.packets);
  out.put(R"(,"bytes":)");
  out.put_unsigned(counters.bytes);
  out.put("}\n");
}

void put_rule(report_buffer &out, const std::string &rules_path, const rule_summary &rule) {
  out.put(R"({"type":"rule","file":)");
  put_string(out, rules_path);
  out.put(R"(,"line":)");
  out.put_unsigned(rule.line);
  out.put(R"(,"chain":)");
  put_string(out, rule.chain);
  out.put(R"(,"rule":)");
  put_string(out, rule.text);
  put_counters(out, rule.counters);
}

void put_policy(report_buffer &out, const policy_summary &policy) {
  out.put(R"({"type":"policy","chain":)");
  put_string(out, policy.chain);
  out.put(R"(,"policy":)");
  put_string(out, policy.policy);
  put_counters(out, policy.counters);
}

// Writes each list's object as its entries are read: the same line that
// dumping the whole object would give, without holding the object.
class list_writer final : public list_visitor {
public:
  list_writer(report_buffer &out, seconds_writer &seconds) : out_(out), seconds_(seconds) {}

  void list(u32 id, u32 count, std::size_t) override {
    close();
    out_.put(R"({"type":"list","list":)");
    out_.put_unsigned(id);
    out_.put(R"(,"count":)");
    out_.put_unsigned(count);
    out_.put(R"(,"entries":[)");
    open_ = true;
    first_ = true;
  }

  void entry(const entry_snapshot &entry) override {
    if (!first_)
      out_.put(',');
    put_entry(out_, seconds_, entry);
    first_ = false;
    out_.flush_when_full();
  }

  // Ends the list being written, if any.
  void close() {
    if (open_)
      out_.put("]}\n");
    open_ = false;
  }

private:
  report_buffer &out_;
  seconds_writer &seconds_;
  bool open_ = false;
  bool first_ = true;
};

class json_report final : public filter_observer {
public:
  explicit json_report(std::ostream &out) : out_(out) {}

  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    put_timed(out_, seconds_, "control", tick);
    put_records(out_, records);
    out_.flush();
  }

  void notification(std::uint64_t tick, std::span<const record> records) override {
    put_timed(out_, seconds_, "notification", tick);
    out_.put(R"(,"index":)");
    out_.put_unsigned(++notifications_);
    put_records(out_, records);
    out_.flush();
  }

  void kernel_log(std::uint64_t tick, std::string_view line) override {
    put_timed(out_, seconds_, "log", tick);
    out_.put(R"(,"line":)");
    put_string(out_, line);
    out_.put("}\n");
    out_.flush();
  }

  void warning(std::uint64_t tick, std::string_view message) override {
    put_timed(out_, seconds_, "warning", tick);
    out_.put(R"(,"message":)");
    put_string(out_, message);
    out_.put("}\n");
    out_.flush();
  }

  void summary(const filter_summary &summary) override {
    std::uint64_t packets = 0;
    for (const capture_summary &capture : summary.captures) {
      put_capture(out_, capture);
      packets += capture.ipv4;
    }
    for (const rule_summary &rule : summary.rules) {
      put_rule(out_, summary.rules_path, rule);
      out_.flush_when_full();
    }
    for (const policy_summary &policy : summary.policies)
      put_policy(out_, policy);
    if (summary.lists) {
      list_writer lists(out_, seconds_);
      summary.lists(lists);
      lists.close();
    }
    write(end_json(summary, packets));
    out_.flush();
  }

private:
  void write(const json &object) {
    out_.put(dumped(object));
    out_.put('\n');
    out_.flush_when_full();
  }

  report_buffer out_;
  seconds_writer seconds_;
  std::uint64_t notifications_ = 0;
};

} // namespace

std::unique_ptr<filter_observer> json_reporter(std::ostream &out) {
  return std::make_unique<json_report>(out);
}
