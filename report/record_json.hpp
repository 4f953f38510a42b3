// A control or notification record as JSON, as `veskorin records` and the
// JSON Lines report write it.
#pragma once

#include "frontend/records.hpp"
#include "report/report_buffer.hpp"

#include <nlohmann/json.hpp>

// {"op": "add"|"del"|N, "list": id, "low": "A", "high": "B", "expiry": N}
[[nodiscard]] nlohmann::ordered_json record_json(const record &r);
// The same object as record_json(r).dump() writes it, written straight into
// `out` with nothing allocated.
void put_record_json(report_buffer &out, const record &r);
