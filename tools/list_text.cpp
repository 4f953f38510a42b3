#include "tools/list_text.hpp"

#include "client/messages.hpp"
#include "frontend/address.hpp"
#include "frontend/words.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

using json = nlohmann::ordered_json;

std::string entry_text(const json &line, int width) {
  return entry_text(line.get<entry_snapshot>(), width);
}

std::string entry_text(const entry_snapshot &entry, int width) {
  std::string text = fmt::format("{:<{}} {}", format_range_cidr(entry.low, entry.high), width,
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

std::string list_heading(const json &list, const list_names &names) {
  auto references = list.at("count").get<std::uint64_t>();
  // Without the entries array the two counts are added: static 3 and dynamic 1 give "4 entries".
  std::size_t entries = list.contains("entries") ? list.at("entries").size()
                                                 : list.value("static", std::size_t{0}) +
                                                       list.value("dynamic", std::size_t{0});
  return fmt::format("list {}: {} {}, {} {}", names.label(list.at("list").get<u32>()), references,
                     references == 1 ? "reference" : "references", entries,
                     entries == 1 ? "entry" : "entries");
}

std::string expiry_text(const record &r, std::optional<u32> jiffies,
                        std::chrono::system_clock::time_point now) {
  if (r.op != VESKORIN_OP_ADD)
    return "";
  if (r.expiry == 0)
    return " (no expiry)";
  if (!jiffies)
    return "";
  // Both steps wrap in 32 bits: a product of 5 against jiffies 4294967290 leaves 11 ticks ahead.
  auto left = static_cast<s32>(static_cast<u32>(r.expiry * HZ) - *jiffies);
  auto at = std::chrono::floor<std::chrono::seconds>(
      now + std::chrono::milliseconds(std::int64_t{left} * 1000 / HZ));
  // Widening before the minus keeps the lowest s32 value from overflowing.
  if (left < 0)
    return fmt::format(" (expired {:%Y-%m-%dT%H:%M:%S}Z, {} s ago, awaiting the sweep)", at,
                       format_ticks_as_seconds(-std::int64_t{left}));
  return fmt::format(" (expires {:%Y-%m-%dT%H:%M:%S}Z, in {} s)", at,
                     format_ticks_as_seconds(left));
}
