// A rule's reference on a list, kept in a 32-bit slot of the rule data.
//
// The rule data keeps its fixed size on every platform. Where a pointer fits
// in 32 bits the slot holds the list pointer itself; where it does not, the
// slot holds a handle, an index into a table of list pointers, which
// resolves in constant time. Handle 0 and pointer none both mean "no list".
// This is the one place where the two platforms differ.
#pragma once

#include "lists/veskorin.hpp"

// Stores `list` in `slot`. Returns false when no handle could be allocated;
// the slot then holds none and the caller still owns its reference.
[[nodiscard]] bool veskorin_slot_store(u32 *slot, veskorin *list);
// The list that `slot` holds, or none.
[[nodiscard]] veskorin *veskorin_slot_load(u32 slot);
// Gives up the handle in `slot` (not the list reference) and sets it to none.
void veskorin_slot_clear(u32 *slot);
