#include "bench/region_memory.hpp"

#include "kernel/slab.hpp"

#include <array>
#include <new>

namespace bench {
namespace {

constexpr std::size_t step = 16;
constexpr std::size_t region_bytes = std::size_t{2} << 20;

struct free_object {
  free_object *next;
};

struct small_objects {
  std::array<free_object *, small_largest / step + 1> freed{}; // by size in steps
  unsigned char *next = nullptr;                               // carving point
  std::size_t left = 0;                                        // bytes left to carve
};

small_objects &small() {
  static auto *const state = new small_objects{};
  return *state;
}

std::size_t steps(std::size_t bytes) {
  // Rounds up: 1 to 16 bytes give 1, 17 give 2, and 1024 give 64, the last index of freed.
  return (bytes + step - 1) / step;
}

} // namespace

void *region_allocate(std::size_t bytes) {
  if (bytes == 0)
    bytes = 1;
  if (bytes > small_largest) {
    void *block = kernel::map_huge_pages(bytes);
    if (!block)
      throw std::bad_alloc{};
    return block;
  }
  small_objects &s = small();
  const std::size_t n = steps(bytes);
  if (free_object *object = s.freed[n]) {
    s.freed[n] = object->next;
    return object;
  }
  if (s.left < n * step) {
    s.next = static_cast<unsigned char *>(kernel::map_huge_pages(region_bytes));
    if (!s.next)
      throw std::bad_alloc{};
    s.left = region_bytes;
  }
  void *object = s.next;
  s.next += n * step;
  s.left -= n * step;
  return object;
}

void region_free(void *object, std::size_t bytes) {
  if (bytes == 0)
    bytes = 1;
  if (bytes > small_largest) {
    kernel::unmap_huge_pages(object, bytes);
    return;
  }
  small_objects &s = small();
  const std::size_t n = steps(bytes);
  auto *freed = static_cast<free_object *>(object);
  freed->next = s.freed[n];
  s.freed[n] = freed;
}

} // namespace bench
