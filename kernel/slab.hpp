// The slab that serves kmalloc's small objects (kernel/slab.cpp). It hands
// out and takes back memory only; kmalloc and kfree (kernel/alloc.cpp)
// count the objects and inject the failures.
#pragma once

#include "kernel/standin.hpp"

#include <cstddef>

namespace standin {

// The largest object the slab serves.
inline constexpr std::size_t slab_largest = 1024;

// An object of `size` bytes (at most slab_largest) from the slot of its
// size class, whose poison was checked intact; none when the host's memory
// ran out.
[[nodiscard]] void *slab_alloc(std::size_t size);
// Takes the object back and poisons it, with `*size` set to the bytes asked
// for it; false, with nothing done, when `ptr` lies in no chunk of the
// slab. A double free or a pointer that is no slot stops the kernel.
[[nodiscard]] bool slab_free(const void *ptr, std::size_t *size);
// Bytes of the chunks that hold at least one object.
[[nodiscard]] std::size_t slab_reserved();

// Stops the kernel for a kfree of a pointer that kmalloc never handed out.
[[noreturn]] void never_handed_out(const void *ptr);

} // namespace standin
