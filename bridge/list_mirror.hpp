// What the bridge makes of the bucket: the static entries it holds the
// daemon's managed lists to, the records that make the daemon's lists
// equal the bucket after a (re)connection, and the record, if any, that
// each update of the watch asks for.
//
// The bridge sends a DEL only for an entry it knows the daemon holds as
// static, and an ADD only for one the daemon does not hold yet, so that a
// duplicated or redelivered update sends nothing and learned entries are
// never removed.
#pragma once

#include "bridge/fleet_keys.hpp"
#include "frontend/records.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace fleet {

using range_set = std::set<std::pair<u32, u32>>;

// The static entries of each managed list.
using list_ranges = std::map<u32, range_set>;

// The DEL records for the daemon's static entries that the bucket does not
// hold, then the ADD records for the bucket's entries that the daemon does
// not hold, list by list in order.
[[nodiscard]] std::vector<record> reconciliation(const list_ranges &bucket,
                                                 const list_ranges &daemon);

class list_mirror {
public:
  // The daemon holds exactly `statics` now.
  void reset(list_ranges statics) { lists_ = std::move(statics); }

  // Whether `list` is one the daemon holds and the bridge manages.
  [[nodiscard]] bool holds_list(u32 list) const { return lists_.contains(list); }

  // The record that a put (`present`) or a delete of `entry` asks for:
  // none when the daemon already is so, or when the list is not held.
  [[nodiscard]] std::optional<record> update(const shared_entry &entry, bool present);

  // The module refused `refused`: the daemon does not hold its range (an
  // ADD it had no memory for, a DEL of a range it did not hold), so a
  // later put of the range sends it again.
  void refused(const record &refused);

  [[nodiscard]] const list_ranges &lists() const { return lists_; }

private:
  list_ranges lists_;
};

} // namespace fleet
