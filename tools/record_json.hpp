// A control or notification record as JSON, as `veskorin records` and the
// JSON Lines report write it.
#pragma once

#include "frontend/records.hpp"

#include <nlohmann/json.hpp>

// {"op": "add"|"del"|N, "list": id, "low": "A", "high": "B", "expiry": N}
[[nodiscard]] nlohmann::ordered_json record_json(const record &r);
