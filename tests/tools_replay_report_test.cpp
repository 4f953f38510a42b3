// The text and JSON Lines reports: what reaches the stream for each event
// and for the summary.
#include "tests/tools_replay_bed.hpp"

#include "frontend/address.hpp"
#include "frontend/words.hpp"
#include "report/report_objects.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace replay_bed;

// The summary's lists reach the output as the module hands them out: an
// empty list and one of two entries, in either format, end as the whole
// objects would.
TEST(replay_report_test, lists_are_written_entry_by_entry) {
  filter_summary summary;
  summary.chain = "INPUT";
  summary.lists = [](list_visitor &visitor) {
    visitor.list(1, 1, 0);
    visitor.list(3, 4, 2);
    visitor.entry({.low = 0x0a000001, .high = 0x0a0000ff, .dynamic = false, .ticks_left = {}});
    visitor.entry({.low = 0x0a000105, .high = 0x0a000105, .dynamic = true, .ticks_left = -50});
  };
  struct format_case {
    std::unique_ptr<filter_observer> (*make)(std::ostream &);
    std::string lists;
  };
  const format_case cases[] = {
      {json_reporter,
       R"({"type":"list","list":1,"count":1,"entries":[]})"
       "\n"
       R"({"type":"list","list":3,"count":4,"entries":[{"low":"10.0.0.1","high":"10.0.0.255",)"
       R"("dynamic":false,"ticks_left":null,"seconds_left":null},{"low":"10.0.1.5",)"
       R"("high":"10.0.1.5","dynamic":true,"ticks_left":-50,"seconds_left":-0.5}]})"
       "\n"},
      {text_reporter, "\nlists\n"
                      "  list 1: 1 reference, 0 entries\n"
                      "  list 3: 4 references, 2 entries\n"
                      "    10.0.0.1-10.0.0.255              static\n"
                      "    10.0.1.5                         dynamic, expired 0.50 s ago, awaiting "
                      "the sweep\n"},
  };
  for (const format_case &c : cases) {
    std::ostringstream out;
    c.make(out)->summary(summary);
    EXPECT_NE(out.str().find(c.lists), std::string::npos) << out.str();
  }
}

// What the reports are fed: events of records of every kind, log lines
// that need escaping, and one list of entries, at ticks from 0 to far
// beyond ten years; ticks that share a slot of the JSON report's kept
// seconds (5 and 1029) come back after each other.
struct report_input {
  struct event {
    std::uint64_t tick;
    std::vector<record> records; // a notification; a log line when empty
    std::string line;
  };
  std::vector<event> events;
  std::vector<entry_snapshot> entries;
  // The summary's other objects, with names and texts that need escaping.
  std::vector<capture_summary> captures{
      {.path = "plain.pcap", .frames = 3, .ipv4 = 2, .other = 1, .malformed = 0, .damage = {}},
      {.path = "a \"quoted\" \xc3\xa9 \xff.pcap",
       .frames = std::uint64_t{1} << 63,
       .ipv4 = 7,
       .other = 0,
       .malformed = 9,
       .damage = "a \"quoted\" \xc3\xa9 \xff.pcap: packet 3: truncated\n",
       .steps_back = 12}};
  std::vector<rule_summary> rules{{.line = 3,
                                   .chain = "INPUT",
                                   .text = "-A INPUT -p udp -j VESKORIN --id 1",
                                   .counters = {5, 140},
                                   .lists = {}},
                                  {.line = 4294967295u,
                                   .chain = "m\xc3\xaf\\ne",
                                   .text = "-A m\xc3\xaf\\ne -j DROP # \"\t\"",
                                   .counters = {~std::uint64_t{0}, 0},
                                   .lists = {}}};
  std::vector<policy_summary> policies{{.chain = "INPUT", .policy = "DROP", .counters = {1, 2}},
                                       {.chain = "FORWARD", .policy = "ACCEPT", .counters = {}}};
};

// The C++ standard fixes the output of mt19937_64, and values are reduced with % and not with a
// distribution, so a seed gives the same input with any standard library. Adding or moving a
// random() call changes what follows it.
report_input random_input(std::uint32_t seed) {
  std::mt19937_64 random(seed);
  // The first eleven events take these ticks in this order; the literal 11 in the loop below must
  // follow the length of the array.
  const std::uint64_t ticks[] = {
      0, 1, 5, 1029, 5, 99, 100, 101, 12345, longest_replay_ticks, std::uint64_t{1} << 40};
  // Two raw words stand beside the named operations so that the naming of an unusual operation is
  // compared as well.
  const u32 ops[] = {VESKORIN_OP_ADD, VESKORIN_OP_DEL, 2, 0xffffffff};
  const char *lines[] = {"veskorin: lookup_exact failed", "a \"quote\" and a \\ backslash",
                         "tab\tnewline\n\x01", "UTF-8 \xc3\xa9 \xe2\x9c\x93", "not UTF-8 \xff\xfe"};
  const std::optional<std::int64_t> lefts[] = {
      std::nullopt, 0, 1, -1, -50, 12345, -(std::int64_t{1} << 40)};
  report_input input;
  for (int i = 0; i < 200; ++i) {
    // From the twelfth event on, ticks are random below 2^36 and in no order; a reporter is
    // expected to format whatever tick it is given.
    report_input::event event{i < 11 ? ticks[i] : random() % (std::uint64_t{1} << 36), {}, {}};
    // Events 3, 10, 17 and so on are log lines. The others are notifications of 1 to 4 records,
    // but for multiples of 7, which draw 0 to 3 and so can come out empty.
    if (i % 7 == 3)
      event.line = lines[random() % std::size(lines)];
    else
      for (std::uint64_t n = random() % 4 + (i % 7 == 0 ? 0 : 1); n != 0; --n)
        event.records.push_back(record{.op = ops[random() % std::size(ops)],
                                       .id = static_cast<u32>(random()),
                                       .low = static_cast<u32>(random()),
                                       .high = static_cast<u32>(random() % 2 ? random() : 0),
                                       .expiry = static_cast<u32>(random())});
    input.events.push_back(event);
  }
  // Each third entry is a single address, each fourth is static, and the first seven take the
  // fixed times left. Later ones range from -1000 to 2999 ticks, so both expired and live entries
  // turn up. The fields are drawn independently: `high` may lie below `low`, as only the
  // formatting is under test.
  for (int i = 0; i < 300; ++i) {
    u32 low = static_cast<u32>(random());
    input.entries.push_back(entry_snapshot{
        .low = low,
        .high = i % 3 == 0 ? low : static_cast<u32>(random()),
        .dynamic = i % 4 != 0,
        .ticks_left = i < 7 ? lefts[i]
                            : std::optional<std::int64_t>(
                                  static_cast<std::int64_t>(random() % 4000) - 1000)});
  }
  return input;
}

// Feeds the filter_observer: each event, then a summary of one list.
std::string report_of(std::unique_ptr<filter_observer> (*make)(std::ostream &),
                      const report_input &input) {
  std::ostringstream out;
  std::unique_ptr<filter_observer> report = make(out);
  for (const report_input::event &event : input.events)
    if (event.records.empty() && !event.line.empty())
      report->kernel_log(event.tick, event.line);
    else
      report->notification(event.tick, event.records);
  filter_summary summary;
  summary.chain = "INPUT";
  summary.rules_path = "rules \"of\" \xc3\xa9";
  summary.captures = input.captures;
  summary.rules = input.rules;
  summary.policies = input.policies;
  summary.lists = [&](list_visitor &visitor) {
    visitor.list(7, 301, input.entries.size());
    for (const entry_snapshot &entry : input.entries)
      visitor.entry(entry);
  };
  report->summary(summary);
  return out.str();
}

// The same lines built as objects and dumped by the JSON library.
std::string json_by_the_library(const report_input &input) {
  auto dumped = [](const report_json &object) {
    // An indent of -1 keeps each object on one line. With `replace`, invalid UTF-8 such as \xff
    // becomes U+FFFD; the library's default handler would throw on the inputs that carry it.
    return object.dump(-1, ' ', false, report_json::error_handler_t::replace) + "\n";
  };
  std::string text;
  std::uint64_t index = 0;
  for (const report_input::event &event : input.events) {
    if (event.records.empty() && !event.line.empty()) {
      report_json object = timed_json("log", event.tick);
      object["line"] = event.line;
      text += dumped(object);
      continue;
    }
    report_json object = timed_json("notification", event.tick);
    // Raised for notifications only: the `continue` for log lines skips it, so the first
    // notification is 1 however many log lines precede it.
    object["index"] = ++index;
    object["records"] = records_json(event.records);
    text += dumped(object);
  }
  for (const capture_summary &capture : input.captures)
    text += dumped(capture_json(capture));
  for (const rule_summary &rule : input.rules)
    text += dumped(rule_json("rules \"of\" \xc3\xa9", rule));
  for (const policy_summary &policy : input.policies)
    text += dumped(policy_json(policy));
  report_json entries = report_json::array();
  for (const entry_snapshot &entry : input.entries)
    entries.push_back(entry_json(entry));
  // `entries` stays empty because list_json receives them separately, as the JSON array built
  // above.
  list_snapshot list{.id = 7, .count = 301, .entries = {}};
  return text + dumped(list_json(list, std::move(entries)));
}

// The same lines laid out by the formatting library.
std::string text_by_the_library(const report_input &input) {
  // Covers the events and the list only; the captures, rules and policies of the text report are
  // cut out before the comparison.
  std::string text;
  std::uint64_t index = 0;
  auto when = [](std::uint64_t tick) {
    return fmt::format("tick {} ({} s)", tick,
                       format_ticks_as_seconds(static_cast<std::int64_t>(tick)));
  };
  for (const report_input::event &event : input.events) {
    if (event.records.empty() && !event.line.empty()) {
      text += fmt::format("{}: kernel log: {}\n", when(event.tick), event.line);
      continue;
    }
    text += fmt::format("{}: notification {}, {} {}\n", when(event.tick), ++index,
                        event.records.size(), event.records.size() == 1 ? "record" : "records");
    for (const record &r : event.records)
      text += fmt::format("  {} list {} {} expiry {}\n", op_name(r.op), r.id,
                          format_range(r.low, r.high), r.expiry);
  }
  text += fmt::format("  list 7: 301 references, {} entries\n", input.entries.size());
  for (const entry_snapshot &entry : input.entries) {
    // The range is padded to 32 columns and one space follows, which lines up the kind of each
    // entry.
    text += fmt::format("    {:<32} {}", format_range(entry.low, entry.high),
                        entry.dynamic ? "dynamic" : "static");
    // Zero counts as not yet expired and reads "expires in"; only a negative value is negated and
    // reported as time since expiry.
    if (entry.ticks_left && *entry.ticks_left >= 0)
      text += fmt::format(", expires in {} s", format_ticks_as_seconds(*entry.ticks_left));
    else if (entry.ticks_left)
      text += fmt::format(", expired {} s ago, awaiting the sweep",
                          format_ticks_as_seconds(-*entry.ticks_left));
    else if (entry.dynamic)
      text += ", no expiry";
    text += "\n";
  }
  return text;
}

// Both reports write events and entries by hand, into their buffer; every
// line must be the one that the libraries give for the same values.
TEST(replay_report_test, events_and_entries_are_written_as_the_libraries_write_them) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    report_input input = random_input(seed);
    std::string json = report_of(json_reporter, input);
    std::string expected_json = json_by_the_library(input);
    // The summary's captures, rules, policies and list come after the
    // events, before the end object.
    std::size_t list = json.find(R"({"type":"list")");
    // Stops here if the list is absent, since the positions below would otherwise be computed from
    // npos.
    ASSERT_NE(list, std::string::npos);
    // The list is one line, so its newline ends the part that is compared; the end object after it
    // has no counterpart in the expected text.
    std::size_t end = json.find('\n', list);
    EXPECT_EQ(json.substr(0, end + 1), expected_json);

    std::string text = report_of(text_reporter, input);
    std::string expected_text = text_by_the_library(input);
    // Both section titles are searched with the newline before them. The one found first belongs
    // to the blank line above the title, so the prefix keeps the newline that ends the last event.
    std::size_t events_end = text.find("\ncaptures\n");
    std::size_t lists = text.find("\nlists\n");
    ASSERT_NE(events_end, std::string::npos);
    ASSERT_NE(lists, std::string::npos);
    // Joins the events to the entries and leaves out the sections between them; 7 is the length of
    // "\nlists\n".
    EXPECT_EQ(text.substr(0, events_end) + text.substr(lists + 7), expected_text);
  }
}

} // namespace
