// What the hosted module's lists hold at one moment, read under the
// module's lock: handed out list by list and entry by entry as they are
// read, or copied out whole.
#pragma once

#include "boundary/kernel.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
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

// Where a walk over the lists stands between its steps: the list it is in
// (its start told) and the last range it handed out there. The walk
// resumes through the list's own search, so lists and entries that come
// and go between steps are walked safely: each list is told once, in id
// order, and each entry at most once, in the tree's order.
struct list_cursor {
  u32 list = 0;                            // the list it is in, or the least id it looks for next
  bool in_list = false;                    // the list's start was told
  std::optional<std::pair<u32, u32>> last; // the last range told in it
  bool done = false;                       // every list was walked
  u32 until = 0xffffffffu;                 // the walk ends before a list of a greater id
};

// Receives a walk's steps.
class list_walker {
public:
  virtual ~list_walker() = default;
  virtual void start(u32 id, u32 count) = 0;
  virtual void entry(const entry_snapshot &entry) = 0;
  virtual void end() = 0; // of the list last started
};

// Hands the walker at most `most` entries from where `at` stands on, with
// the starts and ends of the lists on the way, under the module's lock,
// and moves `at` on. The walker must not call into the module.
void walk_lists(list_cursor &at, list_walker &walker, std::size_t most);

// List `id` as the module holds it, read `per_piece` entries to a hold of
// the module's lock; none when there is no such list.
[[nodiscard]] std::vector<entry_snapshot> read_list(u32 id, std::size_t per_piece);

// True while some dynamic entry has an expiry time.
[[nodiscard]] bool entries_queued();
