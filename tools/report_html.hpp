// The replay as one self-contained HTML page: charts of the lists, the
// notification stream and the verdicts over time, and tables of the rules
// and of the lists at the end. The page's data is the replay's JSON (the
// objects of the JSON Lines report) with the time series derived from the
// events; it needs no network to open.
#pragma once

#include "report/report.hpp"

#include "report/list_names.hpp"

#include <cstddef>
#include <memory>
#include <ostream>

struct html_limits {
  std::size_t points = 4000;      // per chart; longer series are downsampled
  std::size_t list_entries = 300; // per list table; the rest is left out
};

// Writes the page when the summary comes; the module must still be loaded
// during every event, since list sizes are sampled from it. The charts and
// tables name each list that `names` names.
[[nodiscard]] std::unique_ptr<filter_observer>
html_reporter(std::ostream &out, html_limits limits = {}, list_names names = {});

// `text` with every '<' written as \u003c, so that JSON text can sit in a
// <script> element whatever its strings hold.
[[nodiscard]] std::string script_safe_json(std::string text);
