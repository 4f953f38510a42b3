// How many entries each of the hosted module's lists holds, static and
// learned, counted under the module's lock without copying the entries.
#pragma once

#include "boundary/kernel.hpp"

#include <cstdint>
#include <vector>

struct list_size {
  u32 id = 0;
  std::uint64_t fixed = 0;   // static entries, from the control channel
  std::uint64_t learned = 0; // dynamic entries, made by the target
};

// Every list, by id. Linear in the number of entries.
[[nodiscard]] std::vector<list_size> list_sizes();

struct list_references {
  u32 id = 0;
  u32 refcnt = 0; // the rules that name the list and the entries it holds
  bool operator==(const list_references &) const = default;
};

// Every list's reference count, by id, into `out`. Linear in the number of
// lists: between control datagrams, when the rules stay as they are, a
// list's count moves only as entries are learned and expire.
void list_references_of(std::vector<list_references> &out);
