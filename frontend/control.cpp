#include "frontend/control.hpp"

#include "frontend/address.hpp"
#include "frontend/list_words.hpp"
#include "frontend/words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace {

u32 parse_op(std::string_view word) {
  std::string op = lower_case(word);
  if (op == "add")
    return VESKORIN_OP_ADD;
  if (op == "del")
    return VESKORIN_OP_DEL;
  throw input_error(fmt::format("unknown operation '{}' (add or del)", word));
}

// "add" or "del"; with raw fields also "op N", which takes two words.
u32 parse_op_words(std::span<const std::string_view> &words, control_fields fields) {
  // A lone "op" goes on to parse_op(), which refuses it as an unknown operation.
  if (fields == control_fields::raw && words[0] == "op" && words.size() > 1) {
    u32 op = parse_u32(words[1], "op");
    // Drops "op" alone, so that the number stands at words[0] and the list id at words[1], as
    // after "add" or "del".
    words = words.subspan(1);
    return op;
  }
  return parse_op(words[0]);
}

// "A-B" with its ends in either order, as a raw record may hold them.
address_range parse_raw_range(std::string_view word) {
  // A dash without a slash is split here because parse_range() would throw for a low end above the
  // high one.
  std::size_t dash = word.find('-');
  if (dash == std::string_view::npos || word.find('/') != std::string_view::npos)
    return parse_range(word);
  return {parse_address(word.substr(0, dash)), parse_address(word.substr(dash + 1))};
}

// "2 blocklist": a line of a names file, given where control lines belong.
bool is_names_line(std::span<const std::string_view> words) {
  return words.size() == 2 &&
         std::all_of(words[0].begin(), words[0].end(), [](char c) { return c >= '0' && c <= '9'; });
}

control_line parse_line(std::span<const std::string_view> words, control_times times,
                        control_fields fields, const list_name_lookup &names) {
  if (is_names_line(words))
    throw input_error(fmt::format("a names line (ID NAME), where a control line was expected: "
                                  "{}add|del LIST RANGE (the names of lists go in "
                                  "/etc/veskorin/names)",
                                  times == control_times::allowed ? "[@SECONDS] " : ""));
  control_line parsed;
  if (!words.empty() && words.front().starts_with('@')) {
    if (times == control_times::refused)
      throw input_error(fmt::format("a time such as '{}' has no place here", words.front()));
    parsed.at = parse_seconds_as_ticks(words.front().substr(1));
    words = words.subspan(1);
  }
  if (words.empty())
    throw input_error("missing operation (add or del)");
  parsed.rec.op = parse_op_words(words, fields);
  if (words.size() < 2)
    throw input_error(fmt::format("'{}' needs a list id", words[0]));
  parsed.rec.id = parse_list_word(words[1], "the list id", names);
  if (words.size() < 3)
    throw input_error(fmt::format("'{} {}' needs a range", words[0], words[1]));
  address_range range =
      fields == control_fields::raw ? parse_raw_range(words[2]) : parse_range(words[2]);
  parsed.rec.low = range.low;
  parsed.rec.high = range.high;
  words = words.subspan(3);
  if (fields == control_fields::raw && !words.empty() && words[0] == "expiry") {
    if (words.size() < 2)
      throw input_error("expiry needs a value");
    parsed.rec.expiry = parse_u32(words[1], "expiry");
    words = words.subspan(2);
  }
  if (!words.empty())
    throw input_error(fmt::format("unexpected word '{}'", words[0]));
  return parsed;
}

} // namespace

std::vector<control_line> parse_control(const std::string &name, std::istream &in,
                                        control_times times, diagnostics &errors,
                                        control_fields fields, const list_name_lookup &names) {
  std::vector<control_line> lines;
  std::string text;
  for (unsigned number = 1; std::getline(in, text); ++number) {
    if (is_blank_or_comment(text))
      continue;
    try {
      std::vector<std::string_view> words = words_before_comment(text);
      control_line parsed = parse_line(words, times, fields, names);
      parsed.line = number;
      lines.push_back(parsed);
    } catch (const input_error &error) {
      errors.push_back(fmt::format("{}:{}: {}", name, number, error.what()));
    }
  }
  return lines;
}

std::vector<control_datagram> group_by_time(const std::vector<control_line> &lines) {
  std::vector<control_datagram> datagrams;
  control_datagram untimed;
  // The map sorts by time, and push_back keeps the file order within one time. Lines A at 5, B
  // without a time, C at 2 and D at 5 give three datagrams: B, then C, then A with D.
  std::map<std::uint64_t, std::vector<record>> timed;
  for (const control_line &line : lines) {
    // Tests whether a time was given, not its value: a line at time 0 is timed and stays apart
    // from the untimed ones.
    if (line.at)
      timed[*line.at].push_back(line.rec);
    else
      untimed.records.push_back(line.rec);
  }
  if (!untimed.records.empty())
    datagrams.push_back(untimed);
  for (auto &[at, records] : timed)
    datagrams.push_back(control_datagram{.at = at, .records = records});
  return datagrams;
}
