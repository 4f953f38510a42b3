// kmalloc and kfree: the armed failures, the accounting of live objects
// that memory() and leftovers report, and the checks of every kfree.
//
// Objects of up to slab_largest bytes come from the slab (kernel/slab.cpp);
// larger ones come from malloc and are tracked one by one, so that a kfree
// of a pointer that was never handed out, or was freed before, is caught.
//
// With VESKORIN_SYSTEM_ALLOCATOR (sanitizer builds) every object comes
// straight from malloc, so that the sanitizer watches each one; counting,
// failure injection and the kfree checks stay the same.
#include "kernel/slab.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>

namespace {

#ifdef VESKORIN_SYSTEM_ALLOCATOR
constexpr bool use_slab = false;
#else
constexpr bool use_slab = true;
#endif

struct accounting {
  std::size_t live_objects = 0;
  std::size_t live_bytes = 0;   // as asked for
  std::size_t malloc_bytes = 0; // the reserve of the objects from malloc
  std::uint64_t allocations = 0;
  std::unordered_map<const void *, std::size_t> from_malloc; // bytes asked for each
};

inline accounting &totals() {
  static auto *const state = new accounting{};
  return *state;
}

void *malloc_object(std::size_t size) {
  void *object = std::malloc(size == 0 ? 1 : size);
  if (!object)
    return nullptr;
  accounting &a = totals();
  try {
    a.from_malloc.emplace(object, size);
  } catch (const std::bad_alloc &) {
    std::free(object);
    return nullptr;
  }
  a.malloc_bytes += size;
  return object;
}

// The size asked for the object, which goes back to malloc.
std::size_t free_malloc_object(const void *ptr) {
  accounting &a = totals();
  auto it = a.from_malloc.find(ptr);
  if (it == a.from_malloc.end()) {
    if (use_slab)
      standin::never_handed_out(ptr);
    standin::panic("kfree of %p, which is not live: freed before or never handed out", ptr);
  }
  const std::size_t size = it->second;
  a.malloc_bytes -= size;
  a.from_malloc.erase(it);
  std::free(const_cast<void *>(ptr));
  return size;
}

inline void *allocate_object(std::size_t size) {
  void *object =
      use_slab && size <= standin::slab_largest ? standin::slab_alloc(size) : malloc_object(size);
  if (object) {
    accounting &a = totals();
    ++a.live_objects;
    a.live_bytes += size;
  }
  return object;
}

inline void free_object(const void *ptr) {
  std::size_t size = 0;
  if (!use_slab || !standin::slab_free(ptr, &size))
    size = free_malloc_object(ptr);
  accounting &a = totals();
  --a.live_objects;
  a.live_bytes -= size;
}

} // namespace

void *kmalloc(std::size_t size, gfp_t) {
  if (standin::should_fail(host::service::kmalloc, size))
    return nullptr;
  void *object = allocate_object(size);
  if (object)
    ++totals().allocations;
  return object;
}

void kfree(const void *ptr) {
  if (ptr)
    free_object(ptr);
}

namespace standin {

void *allocate(std::size_t size) {
  return allocate_object(size);
}

void reset_alloc() {
  totals().allocations = 0;
}

std::string alloc_leftovers() {
  const accounting &a = totals();
  if (a.live_objects == 0)
    return "";
  return std::to_string(a.live_objects) +
         (a.live_objects == 1 ? " live allocation (" : " live allocations (") +
         std::to_string(a.live_bytes) + " bytes)\n";
}

} // namespace standin

namespace host {

memory_stats memory() {
  const accounting &a = totals();
  const std::size_t reserved = a.malloc_bytes + (use_slab ? standin::slab_reserved() : 0);
  return {a.live_objects, a.live_bytes, reserved, a.allocations};
}

} // namespace host
