// The slab that serves kmalloc's small objects (kernel/slab.cpp). It hands
// out and takes back memory only; kmalloc and kfree (kernel/alloc.cpp)
// count the objects and inject the failures.
//
// The paths that every kmalloc and kfree take (a slot from the processor's
// cache, a slot back into it, and the checks of the pointer) are inline
// here, so that a pair costs no call into the slab; what takes the slab's
// lock (a cache run empty or full) is out of line in kernel/slab.cpp, with
// the layout of the chunks explained there.
#pragma once

#include "kernel/internal.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kernel {

// The largest object the slab serves.
inline constexpr std::size_t slab_largest = 1024;

// Dense 8-byte steps up to 64 bytes, then four classes per doubling. The
// largest step, 128, keeps a slot's excess over the size asked for below
// 128, so that it fits in the slot's state byte.
inline constexpr std::array<std::uint16_t, slab_classes> slab_class_sizes = {
    8,   16,  24,  32,  40,  48,  56,  64,  80,  96,  112, 128,
    160, 192, 224, 256, 320, 384, 448, 512, 640, 768, 896, 1024,
};
static_assert(slab_class_sizes.back() == slab_largest);

// The class of every size, by the size rounded up to 8.
inline constexpr auto slab_class_of = [] {
  std::array<std::uint8_t, slab_largest / 8 + 1> of{};
  std::size_t c = 0;
  for (std::size_t eighths = 0; eighths < of.size(); ++eighths) {
    while (slab_class_sizes[c] < eighths * 8)
      ++c;
    of[eighths] = static_cast<std::uint8_t>(c);
  }
  return of;
}();

inline constexpr std::size_t slab_chunk_bytes = 16 * 1024;
inline constexpr unsigned int slab_region_shift = 21; // regions of 2 MiB
inline constexpr unsigned char slab_poison = 0x6b;
// The state byte of a place in a chunk where no slot starts.
inline constexpr unsigned char slab_no_slot = 0xff;

// The header of a chunk: its class's constants, so that kfree reads one
// header and no class table, then what the slab's lock guards. The state
// bytes follow it, one for each multiple of the slot size in the chunk
// (kernel/slab.cpp).
struct slab_chunk {
  std::uint32_t size;       // of a slot
  std::uint32_t reciprocal; // 2^32 / size rounded up: see slab_place
  std::uint16_t first_slot; // offset of slot 0 in the chunk, a multiple of the size
  std::uint16_t slots;
  std::uint16_t cache_limit; // slots a processor's cache of the class holds at most
  std::uint16_t size_class;
  std::uint32_t live; // slots in use or in a processor's cache
  void *free;         // the chunk's own free slots
  slab_chunk *prev;   // in its class's list of chunks with a free slot
  slab_chunk *next;

  [[nodiscard]] unsigned char *states() { return reinterpret_cast<unsigned char *>(this + 1); }
};

// The first word of a free slot: the next slot of its free list.
inline void *&slab_link(void *slot) {
  return *static_cast<void **>(slot);
}

inline slab_chunk *slab_chunk_of(const void *ptr) {
  return reinterpret_cast<slab_chunk *>(reinterpret_cast<std::uintptr_t>(ptr) &
                                        ~std::uintptr_t{slab_chunk_bytes - 1});
}

inline std::uint32_t slab_offset(const void *ptr) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(ptr) & (slab_chunk_bytes - 1));
}

// The multiple of the slot size at or below `offset` in chunk `k`, whose
// state byte tells what starts there: offset / size, by a multiplication
// rather than a division. Exact for every offset within a chunk: the
// reciprocal's rounding adds less than 2^14 / 2^32 to the quotient, far
// below the 1 / size that would carry it to the next integer.
inline std::uint32_t slab_place(const slab_chunk *k, std::uint32_t offset) {
  return static_cast<std::uint32_t>((std::uint64_t{offset} * k->reciprocal) >> 32);
}

// Which chunks the slab has handed out, in constant time: a table of
// leaves indexed by the high bits of an address's 2 MiB region number,
// each leaf holding, indexed by the low bits, the end of the chunks carved
// so far from that region (0 for a region the slab does not own). Entries
// only grow, under the slab's lock, so a free reads them without it.
//
// The top index keeps only the bits of an address that user space uses.
// An address with any bit above them set lies above every region of its
// entry, so that the test against the end of the carved chunks refuses it
// without a test of its own.
inline constexpr unsigned int slab_address_bits = sizeof(void *) == 8 ? 48 : 32;
inline constexpr unsigned int slab_region_number_bits = slab_address_bits - slab_region_shift;
inline constexpr unsigned int slab_leaf_bits = slab_region_number_bits / 2;
inline constexpr std::size_t slab_leaf_size = std::size_t{1} << slab_leaf_bits;
inline constexpr std::size_t slab_top_size = std::size_t{1}
                                             << (slab_region_number_bits - slab_leaf_bits);

struct slab_region_leaf {
  std::atomic<std::uintptr_t> carved_end[slab_leaf_size];
};
extern constinit std::atomic<slab_region_leaf *> slab_regions[slab_top_size];

// Whether `base` is a chunk that the slab handed out.
inline bool slab_known_chunk(std::uintptr_t base) {
  const std::uintptr_t number = base >> slab_region_shift;
  const slab_region_leaf *leaf =
      slab_regions[(number >> slab_leaf_bits) & (slab_top_size - 1)].load(
          std::memory_order_acquire);
  return leaf &&
         base < leaf->carved_end[number & (slab_leaf_size - 1)].load(std::memory_order_acquire);
}

// Out of line: stops the kernel for a slot written after it was freed,
// and for a kfree of a pointer that kmalloc never handed out.
void slab_check_poison(const void *object, std::size_t size);
[[noreturn]] void never_handed_out(const void *ptr);

// Marks the slot of `object`, just taken from a cache, as in use for
// `size` bytes, checking first where the build poisons that its poison is
// intact.
inline void slab_hand_out(void *object, std::size_t size) {
  slab_chunk *k = slab_chunk_of(object);
  if (poisoning)
    slab_check_poison(object, k->size);
  k->states()[slab_place(k, slab_offset(object))] = static_cast<unsigned char>(1 + k->size - size);
}

// An object of `size` bytes (at most slab_largest) from processor `p`'s
// cache, or none when the cache of its class is empty.
[[nodiscard]] inline void *slab_alloc_cached(processor_state &p, std::size_t size) {
  const std::size_t index = slab_class_of[(size + 7) / 8];
  void *object = p.cache[index];
  if (object == nullptr) [[unlikely]]
    return nullptr;
  p.cache[index] = slab_link(object);
  --p.cached[index];
  slab_hand_out(object, size);
  return object;
}

// An object of `size` bytes (at most slab_largest), from the chunks when
// processor `p`'s cache is empty; none when the host's memory ran out.
[[nodiscard]] void *slab_alloc(processor_state &p, std::size_t size);

// Stops the kernel for a kfree of `ptr`, a pointer into a chunk for which
// slab_state_in_use found no slot in use. It never returns, but is not declared so: kfree then
// reaches it by a jump and keeps no stack frame of its own.
void slab_refuse(const void *ptr);

// The state byte of the slot at `ptr`, a pointer into a chunk that
// slab_known_chunk holds for, where `ptr` is a slot in use; none otherwise
// (a double free, or a pointer that is no slot).
//
// A pointer is a slot's exactly when it is a multiple of the slot size
// whose state byte is not slab_no_slot (the header, the state bytes or the
// chunk's tail), and the slot is in use when its byte is not 0: one test
// of the byte for both.
[[nodiscard]] inline unsigned char *slab_state_in_use(const void *ptr) {
  slab_chunk *k = slab_chunk_of(ptr);
  const std::uint32_t offset = slab_offset(ptr);
  const std::uint32_t place = slab_place(k, offset);
  unsigned char *state = k->states() + place;
  if (place * k->size != offset || static_cast<unsigned char>(*state - 1) >= slab_no_slot - 1)
      [[unlikely]]
    return nullptr;
  return state;
}

// Takes back the slab object `ptr`, whose slot's state byte in use is
// `state`, and returns the bytes asked for it: the slot is marked free, and
// poisoned where the build poisons. It then goes to a cache with
// slab_keep.
[[nodiscard]] inline std::size_t slab_release(const void *ptr, unsigned char *state) {
  const slab_chunk *k = slab_chunk_of(ptr);
  const std::size_t size = k->size + 1 - *state;
  *state = 0;
  if (poisoning)
    std::memset(const_cast<void *>(ptr), slab_poison, k->size);
  return size;
}

// Out of line: gives every slot of processor `p`'s full cache of the class
// of `slot` back to the chunks, then keeps `slot` in it.
void slab_cache_full(processor_state &p, void *slot);

// Keeps the released slot `ptr` in processor `p`'s cache for the next
// allocation of its class.
inline void slab_keep(processor_state &p, const void *ptr) {
  void *slot = const_cast<void *>(ptr);
  const slab_chunk *k = slab_chunk_of(slot);
  const std::size_t index = k->size_class;
  if (p.cached[index] >= k->cache_limit) [[unlikely]]
    return slab_cache_full(p, slot);
  slab_link(slot) = p.cache[index];
  p.cache[index] = slot;
  ++p.cached[index];
}

// Bytes of the chunks that hold at least one object.
[[nodiscard]] std::size_t slab_reserved();

// Memory of at least `bytes`, in whole 2 MiB regions aligned to their size
// and advised to be backed by huge pages, as the slab's own regions are;
// none when the host's memory ran out. Benchmarks give it to the peers they
// measure the module against, so that both sides sit on the same kind of
// pages. unmap_huge_pages gives it back, with the same `bytes`.
[[nodiscard]] void *map_huge_pages(std::size_t bytes);
void unmap_huge_pages(void *base, std::size_t bytes);

} // namespace kernel
