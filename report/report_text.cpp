// The replay as text:
//
//   tick 0 (0.00 s): control datagram, 1 record
//     add list 2 192.0.2.0-192.0.2.255
//   tick 150 (1.50 s): notification 1, 1 record
//     add list 1 10.200.0.1 expiry 0
//
// then the summary: captures, rules, policies and lists. Events and entries
// are written straight into the report's buffer; the summary's lines that
// come once each are laid out by the formatting library.
#include "frontend/words.hpp"
#include "report/clock.hpp"
#include "report/report.hpp"
#include "report/report_buffer.hpp"

#include <fmt/format.h>

namespace {

void put_when(report_buffer &out, std::uint64_t tick) {
  out.put("tick ");
  out.put_unsigned(tick);
  out.put(" (");
  out.put_ticks_as_seconds(static_cast<std::int64_t>(tick));
  out.put(" s)");
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

void put_plural(report_buffer &out, std::uint64_t count, std::string_view one,
                std::string_view many) {
  out.put_unsigned(count);
  out.put(' ');
  out.put(count == 1 ? one : many);
}

// "  add list 2 192.0.2.0-192.0.2.255" (then the caller's words and a newline)
void put_record(report_buffer &out, const record &r) {
  out.put("  ");
  if (r.op == VESKORIN_OP_ADD) {
    out.put("add");
  } else if (r.op == VESKORIN_OP_DEL) {
    out.put("del");
  } else {
    out.put("op ");
    out.put_unsigned(r.op);
  }
  out.put(" list ");
  out.put_unsigned(r.id);
  out.put(' ');
  out.put_range(r.low, r.high);
}

std::string counters_text(const kernel::counters &counters) {
  return fmt::format("{:>8} packets {:>10} bytes", counters.packets, counters.bytes);
}

// Writes each list and entry as it is read.
class list_writer final : public list_visitor {
public:
  explicit list_writer(report_buffer &out) : out_(out) {}

  void list(u32 id, u32 count, std::size_t entries) override {
    out_.put("  list ");
    out_.put_unsigned(id);
    out_.put(": ");
    put_plural(out_, count, "reference", "references");
    out_.put(", ");
    put_plural(out_, entries, "entry", "entries");
    out_.put('\n');
    any = true;
  }

  // "    10.0.0.1-10.0.0.255              static", the range in 32 columns.
  void entry(const entry_snapshot &entry) override {
    out_.put("    ");
    out_.put_range(entry.low, entry.high, 32);
    out_.put(entry.dynamic ? " dynamic" : " static");
    if (entry.ticks_left) {
      std::int64_t left = *entry.ticks_left;
      if (left >= 0) {
        out_.put(", expires in ");
        out_.put_ticks_as_seconds(left);
        out_.put(" s");
      } else {
        out_.put(", expired ");
        out_.put_ticks_as_seconds(-left);
        out_.put(" s ago, awaiting the sweep");
      }
    } else if (entry.dynamic) {
      out_.put(", no expiry");
    }
    out_.put('\n');
    out_.flush_when_full();
  }

  bool any = false;

private:
  report_buffer &out_;
};

class text_report final : public filter_observer {
public:
  explicit text_report(std::ostream &out) : out_(out) {}

  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    put_when(out_, tick);
    out_.put(": control datagram, ");
    put_plural(out_, records.size(), "record", "records");
    out_.put('\n');
    for (const record &r : records) {
      put_record(out_, r);
      out_.put('\n');
      out_.flush_when_full();
    }
    out_.flush();
  }

  void notification(std::uint64_t tick, std::span<const record> records) override {
    put_when(out_, tick);
    out_.put(": notification ");
    out_.put_unsigned(++notifications_);
    out_.put(", ");
    put_plural(out_, records.size(), "record", "records");
    out_.put('\n');
    for (const record &r : records) {
      put_record(out_, r);
      out_.put(" expiry ");
      out_.put_unsigned(r.expiry);
      out_.put('\n');
      out_.flush_when_full();
    }
    out_.flush();
  }

  void kernel_log(std::uint64_t tick, std::string_view line) override {
    put_when(out_, tick);
    out_.put(": kernel log: ");
    out_.put(line);
    out_.put('\n');
    out_.flush();
  }

  // Frames sent by this host do not go through INPUT or FORWARD, nor do
  // those it received go through OUTPUT.
  template <typename Out>
  static void put_other_direction(Out out, std::uint64_t count, const std::string &chain) {
    const bool outgoing_chain = chain == kernel::output_chain;
    fmt::format_to(out, ", {} {} not run through {} (--chain {} takes them)", count,
                   outgoing_chain ? "incoming" : "outgoing", chain,
                   outgoing_chain ? kernel::input_chain : kernel::output_chain);
  }

  void summary(const filter_summary &summary) override {
    auto out = out_.appender();
    fmt::format_to(out, "\ncaptures\n");
    std::uint64_t packets = 0;
    for (const capture_summary &capture : summary.captures) {
      fmt::format_to(out, "  {}: {}: {} IPv4, {} not IPv4, {} malformed", capture.path,
                     plural(capture.frames, "frame", "frames"), capture.ipv4, capture.other,
                     capture.malformed);
      if (capture.other_direction != 0)
        put_other_direction(out, capture.other_direction, summary.chain);
      out_.put('\n');
      if (!capture.damage.empty())
        fmt::format_to(out, "  damaged: {}\n", capture.damage);
      if (capture.steps_back != 0)
        fmt::format_to(
            out, "  its clock stepped back {}; those frames were replayed at the time reached\n",
            plural(capture.steps_back, "time", "times"));
      packets += capture.ipv4;
    }
    if (summary.start_nanoseconds)
      fmt::format_to(out, "  tick 0 is the first frame read: {} ({} s since the epoch)\n",
                     format_utc(*summary.start_nanoseconds),
                     format_nanoseconds(*summary.start_nanoseconds));
    fmt::format_to(out, "  {} through {}: {} accepted, {} dropped; replay ended at ",
                   plural(packets, "packet", "packets"), summary.chain, summary.accepted,
                   summary.dropped);
    put_when(out_, summary.end_tick);
    out_.put('\n');
    if (summary.notification_pending)
      out_.put("  a notification was still waiting to go out at the end; --drain lets it go\n");
    fmt::format_to(out_.appender(), "\nrules of {}\n", summary.rules_path);
    for (const rule_summary &rule : summary.rules) {
      fmt::format_to(out_.appender(), "  line {:<4} {:<10} {}  {}\n", rule.line, rule.chain,
                     counters_text(rule.counters), rule.text);
      out_.flush_when_full();
    }
    out_.put("\npolicies\n");
    for (const policy_summary &policy : summary.policies)
      fmt::format_to(out_.appender(), "  {:<9} {:<10} {}\n", policy.chain, policy.policy,
                     counters_text(policy.counters));
    out_.put("\nlists\n");
    list_writer lists(out_);
    if (summary.lists)
      summary.lists(lists);
    if (!lists.any)
      out_.put("  none\n");
    out_.flush();
  }

private:
  report_buffer out_;
  std::uint64_t notifications_ = 0;
};

} // namespace

std::unique_ptr<filter_observer> text_reporter(std::ostream &out) {
  return std::make_unique<text_report>(out);
}
