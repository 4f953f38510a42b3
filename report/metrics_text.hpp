// The daemon's status in the Prometheus text format (version 0.0.4), for
// `veskorin status --format prometheus` and `veskorind --metrics-file`,
// made from the lines of the status answer (with the lists' counts of
// entries in place of their entries). Names follow the format's
// conventions: a `veskorin_` prefix, `_total` on counters, base units.
#pragma once

#include "report/list_names.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

[[nodiscard]] std::string prometheus_text(const std::vector<nlohmann::ordered_json> &status,
                                          const list_names &names);
