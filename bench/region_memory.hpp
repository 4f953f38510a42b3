// Memory for the peer structures from the same kind of pages as the
// module's entries: the stand-in's 2 MiB regions with huge-page advice.
// Objects of up to small_largest bytes are carved from the regions in
// 16-byte steps, as the C library's allocator rounds its chunks, and freed
// objects are kept per size for the next allocation of that size; larger
// blocks (vectors, arrays) get regions of their own.
//
// region_allocator<T> hands that memory to the standard containers, so
// that std::set, std::map, std::list, std::vector and boost::icl all sit on
// huge pages when the module's list does.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace bench {

inline constexpr std::size_t small_largest = 1024;

// `bytes` of memory aligned to 16; throws std::bad_alloc when the host's
// memory ran out.
[[nodiscard]] void *region_allocate(std::size_t bytes);
// Gives back what region_allocate(bytes) returned.
void region_free(void *object, std::size_t bytes);

template <typename T> struct region_allocator {
  using value_type = T;
  region_allocator() = default;
  template <typename U> region_allocator(const region_allocator<U> &) {}
  [[nodiscard]] T *allocate(std::size_t n) {
    return static_cast<T *>(region_allocate(n * sizeof(T)));
  }
  void deallocate(T *p, std::size_t n) { region_free(p, n * sizeof(T)); }
  template <typename U> bool operator==(const region_allocator<U> &) const { return true; }
};

template <typename T> using region_vector = std::vector<T, region_allocator<T>>;
template <typename T> using region_list = std::list<T, region_allocator<T>>;
template <typename K, typename C = std::less<K>>
using region_set = std::set<K, C, region_allocator<K>>;
template <typename K, typename V, typename C = std::less<K>>
using region_map = std::map<K, V, C, region_allocator<std::pair<const K, V>>>;

} // namespace bench
