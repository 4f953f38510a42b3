// The module's own searches of one list, run under the module's lock, for
// the answers that tell what a list holds: the containment search the
// match runs per packet, and the exact search the control input runs
// before a delete. A list that does not exist is looked up without being
// made.
#pragma once

#include "frontend/list_snapshot.hpp"

#include <optional>

namespace veskorind {

struct list_lookup {
  bool list_exists = false;
  std::optional<entry_snapshot> entry; // the entry found
};

// The entry that the module's containment search finds for `address`
// (host order) in list `id`: the first in the tree's pre-order that holds
// it, as the match sees it.
[[nodiscard]] list_lookup lookup_address(u32 id, u32 address);

// The entry holding exactly (low, high) in list `id`.
[[nodiscard]] list_lookup lookup_exact(u32 id, u32 low, u32 high);

} // namespace veskorind
