// What the hosted module's lists hold at one moment, read under the
// module's lock: handed out list by list and entry by entry as they are
// read, or copied out whole.
#pragma once

#include "boundary/kernel.hpp"

#include <cstddef>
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

struct interval;

// The entry whose tree node is `node`, read as it is now; the caller holds
// the module's lock.
[[nodiscard]] entry_snapshot snapshot_entry(const interval *node);

// Receives the lists as they are read.
class list_visitor {
public:
  virtual ~list_visitor() = default;
  // A list, before its entries: its id, its reference count and how many
  // entries follow.
  virtual void list(u32 id, u32 count, std::size_t entries) = 0;
  // One entry of the list named last, in the tree's order.
  virtual void entry(const entry_snapshot &entry) = 0;
};

// Keeps what it is handed as whole snapshots.
class list_collector final : public list_visitor {
public:
  void list(u32 id, u32 count, std::size_t entries) override;
  void entry(const entry_snapshot &entry) override;

  std::vector<list_snapshot> lists;
};

// Hands every list, by id, to the visitor, each followed by its entries,
// all under the module's lock. Keeps one entry at a time; the visitor must
// not call into the module.
void visit_lists(list_visitor &visitor);

// Every list, by id, copied whole.
[[nodiscard]] std::vector<list_snapshot> snapshot_lists();

// True while some dynamic entry has an expiry time.
[[nodiscard]] bool entries_queued();
