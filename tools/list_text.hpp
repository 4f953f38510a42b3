// A list and its entries as the daemon commands show them to a person:
//
//   list 2 (blocklist): 5 references, 4 entries
//     10.97.0.1                        static
//     10.97.0.9                        dynamic, expires in 57.35 s
//
// from the `list` objects of the daemon's status answer.
#pragma once

#include "report/list_names.hpp"

#include "frontend/records.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

// One entry: range (padded to `width`), kind, and the time left of a
// learned entry.
[[nodiscard]] std::string entry_text(const nlohmann::ordered_json &entry, int width = 32);

// The heading of a list, without its newline.
[[nodiscard]] std::string list_heading(const nlohmann::ordered_json &list, const list_names &names);

// When the entry of an ADD record expires, for `monitor`:
// " (expires 2026-12-24T16:40:22Z, in 58.54 s)" (or "expired ..., N s ago,
// awaiting the sweep" once its time has passed), " (no expiry)" for an
// expiry word of 0, "" for another record or when the daemon's tick
// counter `jiffies` (at `now`) is not known. The expiry word is the
// kernel's tick counter divided by HZ; it is compared with `jiffies` by
// the sign of the 32-bit difference, as the module compares ticks, so
// that an expiry past the counter's wrap is still ahead.
[[nodiscard]] std::string expiry_text(const record &r, std::optional<u32> jiffies,
                                      std::chrono::system_clock::time_point now);

// Addresses as the answer writes them.
[[nodiscard]] u32 answer_address(const nlohmann::ordered_json &value);
