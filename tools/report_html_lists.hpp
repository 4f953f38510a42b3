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
