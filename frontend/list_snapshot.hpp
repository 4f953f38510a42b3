// What the hosted module's lists hold at one moment, copied out under the
// module's lock.
#pragma once

#include "module/kernel.hpp"

#include <cstdint>
#include <optional>
#include <vector>

struct entry_snapshot {
  u32 low = 0;
  u32 high = 0;
  bool dynamic = false;
  // For an entry in the expiry queue: ticks until it expires, negative once
  // its time has passed and the sweep has yet to remove it.
  std::optional<std::int64_t> ticks_left;
};

struct list_snapshot {
  u32 id = 0;
  u32 count = 0;                       // the list's reference count
  std::vector<entry_snapshot> entries; // in the tree's order
};

// Every list, by id.
[[nodiscard]] std::vector<list_snapshot> snapshot_lists();

// True while some dynamic entry has an expiry time.
[[nodiscard]] bool entries_queued();
