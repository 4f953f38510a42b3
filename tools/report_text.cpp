// The replay as text:
//
//   tick 0 (0.00 s): control datagram, 1 record
//     add list 2 192.0.2.0-192.0.2.255
//   tick 150 (1.50 s): notification 1, 1 record
//     add list 1 10.200.0.1 expiry 0
//
// then the summary: captures, rules, policies and lists.
#include "frontend/address.hpp"
#include "frontend/words.hpp"
#include "tools/clock.hpp"
#include "tools/report.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

namespace {

std::string when(std::uint64_t tick) {
  return fmt::format("tick {} ({} s)", tick,
                     format_ticks_as_seconds(static_cast<std::int64_t>(tick)));
}

// Builds a string for use as a formatting argument; 1 alone takes the singular, so 0 gives "0
// frames".
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string record_line(const record &r) {
  return fmt::format("{} list {} {}", op_name(r.op), r.id, format_range(r.low, r.high));
}

// The minimum widths, 8 and 10, line up the counters of successive rows; a longer number widens
// its column rather than being cut.
std::string counters_text(const host::counters &counters) {
  return fmt::format("{:>8} packets {:>10} bytes", counters.packets, counters.bytes);
}

std::string entry_text(const entry_snapshot &entry) {
  std::string text = fmt::format("{:<32} {}", format_range(entry.low, entry.high),
                                 entry.dynamic ? "dynamic" : "static");
  if (entry.ticks_left) {
    std::int64_t left = *entry.ticks_left;
    text += left >= 0 ? fmt::format(", expires in {} s", format_ticks_as_seconds(left))
                      : fmt::format(", expired {} s ago, awaiting the sweep",
                                    format_ticks_as_seconds(-left));
  } else if (entry.dynamic) {
    text += ", no expiry";
  }
  return text;
}

// Writes each list and entry as it is read.
class list_writer final : public list_visitor {
public:
  explicit list_writer(std::ostream &out) : out_(out) {}

  void list(u32 id, u32 count, std::size_t entries) override {
    fmt::print(out_, "  list {}: {}, {}\n", id, plural(count, "reference", "references"),
               plural(entries, "entry", "entries"));
    any = true;
  }
  void entry(const entry_snapshot &entry) override {
    fmt::print(out_, "    {}\n", entry_text(entry));
  }

  bool any = false;

private:
  std::ostream &out_;
};

class text_report final : public reporter {
public:
  explicit text_report(std::ostream &out) : out_(out) {}

  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    fmt::print(out_, "{}: control datagram, {}\n", when(tick),
               plural(records.size(), "record", "records"));
    for (const record &r : records)
      fmt::print(out_, "  {}\n", record_line(r));
  }

  void notification(std::uint64_t tick, std::span<const record> records) override {
    fmt::print(out_, "{}: notification {}, {}\n", when(tick), ++notifications_,
               plural(records.size(), "record", "records"));
    for (const record &r : records)
      fmt::print(out_, "  {} expiry {}\n", record_line(r), r.expiry);
  }

  void kernel_log(std::uint64_t tick, std::string_view line) override {
    fmt::print(out_, "{}: kernel log: {}\n", when(tick), line);
  }

  void summary(const replay_summary &summary) override {
    fmt::print(out_, "\ncaptures\n");
    std::uint64_t packets = 0;
    for (const capture_summary &capture : summary.captures) {
      fmt::print(out_, "  {}: {}: {} IPv4, {} not IPv4, {} malformed\n", capture.path,
                 plural(capture.frames, "frame", "frames"), capture.ipv4, capture.other,
                 capture.malformed);
      if (!capture.damage.empty())
        fmt::print(out_, "  damaged: {}\n", capture.damage);
      if (capture.steps_back != 0)
        fmt::print(out_,
                   "  its clock stepped back {}; those frames were replayed at the time reached\n",
                   plural(capture.steps_back, "time", "times"));
      packets += capture.ipv4;
    }
    if (summary.start_nanoseconds)
      fmt::print(out_, "  tick 0 is the first frame read: {} ({} s since the epoch)\n",
                 format_utc(*summary.start_nanoseconds),
                 format_nanoseconds(*summary.start_nanoseconds));
    fmt::print(out_, "  {} through {}: {} accepted, {} dropped; replay ended at {}\n",
               plural(packets, "packet", "packets"), summary.chain, summary.accepted,
               summary.dropped, when(summary.end_tick));
    if (summary.notification_pending)
      fmt::print(out_,
                 "  a notification was still waiting to go out at the end; --drain lets it go\n");
    fmt::print(out_, "\nrules of {}\n", summary.rules_path);
    for (const rule_summary &rule : summary.rules)
      fmt::print(out_, "  line {:<4} {:<10} {}  {}\n", rule.line, rule.chain,
                 counters_text(rule.counters), rule.text);
    fmt::print(out_, "\npolicies\n");
    for (const policy_summary &policy : summary.policies)
      fmt::print(out_, "  {:<9} {:<10} {}\n", policy.chain, policy.policy,
                 counters_text(policy.counters));
    fmt::print(out_, "\nlists\n");
    list_writer lists(out_);
    if (summary.lists)
      summary.lists(lists);
    if (!lists.any)
      fmt::print(out_, "  none\n");
  }

private:
  std::ostream &out_;
  // Belongs to this report, so the numbering runs through one replay's events and starts afresh in
  // a new report.
  std::uint64_t notifications_ = 0;
};

} // namespace

std::unique_ptr<reporter> text_reporter(std::ostream &out) {
  return std::make_unique<text_report>(out);
}
