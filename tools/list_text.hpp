// A list and its entries as the daemon commands show them to a person:
//
//   list 2 (blocklist): 5 references, 4 entries
//     10.97.0.1                        static
//     10.97.0.9                        dynamic, expires in 57.35 s
//
// from the `list` objects of the daemon's status answer.
#pragma once

#include "tools/list_names.hpp"

#include <nlohmann/json.hpp>

#include <string>

// One entry: range (padded to `width`), kind, and the time left of a
// learned entry.
[[nodiscard]] std::string entry_text(const nlohmann::ordered_json &entry, int width = 32);

// The heading of a list, without its newline.
[[nodiscard]] std::string list_heading(const nlohmann::ordered_json &list, const list_names &names);

// Addresses as the answer writes them.
[[nodiscard]] u32 answer_address(const nlohmann::ordered_json &value);
