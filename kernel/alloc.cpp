// kmalloc and kfree: the armed failures, the accounting of live objects
// that memory() and leftovers report, and the checks of every kfree.
//
// Objects of up to slab_largest bytes come from the slab (kernel/slab.cpp);
// larger ones come from malloc and are tracked one by one, so that a kfree
// of a pointer that was never handed out, or was freed before, is caught.
// Each processor counts what it allocates and frees; the host's figures are
// the sums over processors, exact whenever the host is quiescent.
//
// With VESKORIN_SYSTEM_ALLOCATOR (sanitizer builds) every object comes
// straight from malloc, so that the sanitizer watches each one; counting,
// failure injection and the kfree checks stay the same.
#include "kernel/slab.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

using kernel::processor_state;

#ifdef VESKORIN_SYSTEM_ALLOCATOR
constexpr bool use_slab = false;
#else
constexpr bool use_slab = true;
#endif

struct malloc_objects {
  std::mutex lock;
  std::size_t bytes = 0;                               // the reserve of these objects
  std::unordered_map<const void *, std::size_t> sizes; // bytes asked for each
};

inline malloc_objects &from_malloc() {
  static auto *const state = new malloc_objects{};
  return *state;
}

void *malloc_object(std::size_t size) {
  void *object = std::malloc(size == 0 ? 1 : size);
  if (!object)
    return nullptr;
  malloc_objects &m = from_malloc();
  const std::lock_guard hold(m.lock);
  try {
    m.sizes.emplace(object, size);
  } catch (const std::bad_alloc &) {
    std::free(object);
    return nullptr;
  }
  m.bytes += size;
  return object;
}

// The size asked for the object, which goes back to malloc.
std::size_t free_malloc_object(const void *ptr) {
  malloc_objects &m = from_malloc();
  std::size_t size = 0;
  {
    const std::lock_guard hold(m.lock);
    auto it = m.sizes.find(ptr);
    if (it != m.sizes.end()) {
      size = it->second;
      m.bytes -= size;
      m.sizes.erase(it);
    } else if (use_slab) {
      kernel::never_handed_out(ptr);
    } else {
      kernel::panic("kfree of %p, which is not live: freed before or never handed out", ptr);
    }
  }
  std::free(const_cast<void *>(ptr));
  return size;
}

// The counts wrap: a processor that frees what another allocated counts
// below zero, and the sum over processors is exact.
void count_freed(processor_state &p, std::size_t size) {
  kernel::bump(p.live_objects, ~std::uint64_t{0});
  kernel::bump(p.live_bytes, std::uint64_t{0} - size);
}

void *allocate_object(processor_state &p, std::size_t size) {
  void *object =
      use_slab && size <= kernel::slab_largest ? kernel::slab_alloc(p, size) : malloc_object(size);
  if (object)
    kernel::bump(p.live_bytes, size);
  return object;
}

// kmalloc when a failure is armed, the object is too large for the slab or
// the processor's cache of its class is empty.
[[gnu::noinline]] void *kmalloc_slow(processor_state &p, std::size_t size) {
  if (kernel::should_fail(p, kernel::service::kmalloc, size))
    return nullptr;
  void *object = allocate_object(p, size);
  if (object)
    kernel::bump(p.kmallocs);
  return object;
}

// kfree of an object that is not the slab's.
[[gnu::noinline]] void kfree_malloc_object(processor_state &p, const void *ptr) {
  count_freed(p, free_malloc_object(ptr));
}

} // namespace

// Every slow case leaves the fast paths of kmalloc and kfree by a tail
// call to a function that does the whole job, so that the fast paths keep
// no registers across a call. A kmalloc counts its object in kmallocs
// alone (processor.hpp).
void *kmalloc(std::size_t size, gfp_t) {
  processor_state &p = kernel::current();
  constexpr auto service = static_cast<unsigned int>(kernel::service::kmalloc);
  if ((kernel::armed_services.load(std::memory_order_relaxed) & (1u << service)) != 0 ||
      !use_slab || size > kernel::slab_largest) [[unlikely]]
    return kmalloc_slow(p, size);
  void *object = kernel::slab_alloc_cached(p, size);
  if (object == nullptr) [[unlikely]]
    return kmalloc_slow(p, size);
  kernel::bump(p.calls[service]);
  kernel::bump(p.kmallocs);
  kernel::bump(p.live_bytes, size);
  return object;
}

void kfree(const void *ptr) {
  if (ptr == nullptr)
    return;
  processor_state &p = kernel::current();
  const std::size_t index =
      use_slab ? kernel::slab_class_of_address(reinterpret_cast<std::uintptr_t>(ptr))
               : kernel::slab_classes;
  if (index == kernel::slab_classes) [[unlikely]]
    return kfree_malloc_object(p, ptr);
  unsigned char *state = kernel::slab_state_in_use(ptr, index);
  if (state == nullptr) [[unlikely]]
    return kernel::slab_refuse(ptr);
  count_freed(p, kernel::slab_release(ptr, index, state));
  kernel::slab_keep(p, ptr, index);
}

namespace kernel {

void *allocate(std::size_t size) {
  processor_state &p = current();
  void *object = allocate_object(p, size);
  if (object)
    bump(p.live_objects);
  return object;
}

void reset_alloc() {
  reset_counts();
}

std::string alloc_leftovers() {
  const processor_totals sum = sum_processors();
  if (sum.live_objects == 0)
    return "";
  return std::to_string(sum.live_objects) +
         (sum.live_objects == 1 ? " live allocation (" : " live allocations (") +
         std::to_string(sum.live_bytes) + " bytes)\n";
}

} // namespace kernel

namespace kernel {

memory_stats memory() {
  const kernel::processor_totals sum = kernel::sum_processors();
  std::size_t malloc_bytes;
  {
    malloc_objects &m = from_malloc();
    const std::lock_guard hold(m.lock);
    malloc_bytes = m.bytes;
  }
  const std::size_t reserved = malloc_bytes + (use_slab ? kernel::slab_reserved() : 0);
  return {static_cast<std::size_t>(sum.live_objects), static_cast<std::size_t>(sum.live_bytes),
          reserved, sum.allocations};
}

} // namespace kernel
