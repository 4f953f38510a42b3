#include "xt/slot.hpp"

#include <cstdint>

// Where pointers are wider than the slot, handle h (from 1) names cell h - 1
// of a table of list pointers. Free cells are chained through `next_free`.
// The table grows by doubling and is freed when its last handle goes, so
// nothing of it outlives the rules.
namespace {

struct slot_cell {
  veskorin *list;
  u32 next_free; // handle of the next free cell, 0 at the end
};

constexpr bool pointer_fits = sizeof(veskorin *) <= sizeof(u32);
constexpr u32 first_table_size = 16;

slot_cell *table;
u32 table_size;
u32 used_cells;
u32 free_handle;

bool grow_table() {
  const u32 size = table_size ? table_size * 2 : first_table_size;
  auto *cells = static_cast<slot_cell *>(kmalloc(size * sizeof(slot_cell), GFP_ATOMIC));
  if (!cells)
    return false;
  if (table)
    memcpy(cells, table, table_size * sizeof(slot_cell));
  // Chain the new cells, lowest handle first, ahead of any free ones.
  for (u32 i = table_size; i < size; i++)
    cells[i] = slot_cell{.list = nullptr, .next_free = i + 2};
  cells[size - 1].next_free = free_handle;
  free_handle = table_size + 1;
  kfree(table);
  table = cells;
  table_size = size;
  return true;
}

} // namespace

bool veskorin_slot_store(u32 *slot, veskorin *list) {
  if constexpr (pointer_fits) {
    *slot = static_cast<u32>(reinterpret_cast<std::uintptr_t>(list));
    return true;
  }
  *slot = 0;
  if (!free_handle && !grow_table())
    return false;
  const u32 handle = free_handle;
  free_handle = table[handle - 1].next_free;
  table[handle - 1].list = list;
  used_cells++;
  *slot = handle;
  return true;
}

veskorin *veskorin_slot_load(u32 slot) {
  if constexpr (pointer_fits)
    return reinterpret_cast<veskorin *>(static_cast<std::uintptr_t>(slot));
  return slot ? table[slot - 1].list : nullptr;
}

void veskorin_slot_clear(u32 *slot) {
  if constexpr (!pointer_fits) {
    if (*slot) {
      table[*slot - 1] = slot_cell{.list = nullptr, .next_free = free_handle};
      free_handle = *slot;
      if (--used_cells == 0) {
        kfree(table);
        table = nullptr;
        table_size = 0;
        free_handle = 0;
      }
    }
  }
  *slot = 0;
}
