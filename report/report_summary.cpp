#include "report/report.hpp"

#include <algorithm>

std::vector<list_snapshot> copy_lists(const filter_summary &summary) {
  list_collector copies;
  if (summary.lists)
    summary.lists(copies);
  return std::move(copies.lists);
}

bool filter_summary::damaged() const {
  return std::any_of(captures.begin(), captures.end(),
                     [](const capture_summary &capture) { return !capture.damage.empty(); });
}
