// The slab that serves kmalloc's small objects (kernel/slab.cpp). It hands
// out and takes back memory only; kmalloc and kfree (kernel/alloc.cpp)
// count the objects and inject the failures.
#pragma once

#include "kernel/standin.hpp"

#include <cstddef>

namespace standin {

// The largest object the slab serves.
inline constexpr std::size_t slab_largest = 1024;

// An object of `size` bytes (at most slab_largest) from a slot of its size
// class in processor `p`'s cache, whose poison was checked intact where the
// build poisons; none when the host's memory ran out.
[[nodiscard]] void *slab_alloc(processor_state &p, std::size_t size);
// Takes the object back into processor `p`'s cache and poisons it where
// the build poisons, with `*size` set to the bytes asked for it; false,
// with nothing done, when `ptr` lies in no chunk of the slab. A double free or a pointer that is no
// slot stops the kernel.
[[nodiscard]] bool slab_free(processor_state &p, const void *ptr, std::size_t *size);
// Bytes of the chunks that hold at least one object.
[[nodiscard]] std::size_t slab_reserved();

// Memory of at least `bytes`, in whole 2 MiB regions aligned to their size
// and advised to be backed by huge pages, as the slab's own regions are;
// none when the host's memory ran out. Benchmarks give it to the peers they
// measure the module against, so that both sides sit on the same kind of
// pages. unmap_huge_pages gives it back, with the same `bytes`.
[[nodiscard]] void *map_huge_pages(std::size_t bytes);
void unmap_huge_pages(void *base, std::size_t bytes);

// Stops the kernel for a kfree of a pointer that kmalloc never handed out.
[[noreturn]] void never_handed_out(const void *ptr);

} // namespace standin
