// The JSON objects of a replay, as the JSON Lines report writes them one a
// line and the HTML report embeds them. Every key is described in README.
#pragma once

#include "report/report.hpp"

#include <nlohmann/json.hpp>

using report_json = nlohmann::ordered_json;

// {"type": TYPE, "tick": N, "seconds": S}
[[nodiscard]] report_json timed_json(const char *type, std::uint64_t tick);
[[nodiscard]] report_json records_json(std::span<const record> records);
[[nodiscard]] report_json entry_json(const entry_snapshot &entry);
[[nodiscard]] report_json capture_json(const capture_summary &capture);
[[nodiscard]] report_json rule_json(const std::string &rules_path, const rule_summary &rule);
[[nodiscard]] report_json policy_json(const policy_summary &policy);
// The list with `entries`, which the caller builds with entry_json.
[[nodiscard]] report_json list_json(const list_snapshot &list, report_json entries);
// `packets` counts the IPv4 packets of every capture.
[[nodiscard]] report_json end_json(const filter_summary &summary, std::uint64_t packets);
