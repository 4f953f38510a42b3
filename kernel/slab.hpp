// The slab that serves kmalloc's small objects (kernel/slab.cpp). It hands
// out and takes back memory only; kmalloc and kfree (kernel/alloc.cpp)
// count the objects and inject the failures.
//
// The paths that every kmalloc and kfree take (a slot from the processor's
// cache, a slot back into it, and the checks of the pointer) are inline
// here, so that a pair costs no call into the slab; what takes the slab's
// lock (a cache run empty or full) is out of line in kernel/slab.cpp, with
// the layout of the chunks explained there. The fast paths read the
// object, its state byte, the region's record and the class constants,
// never a chunk's header.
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
inline constexpr std::size_t slab_region_chunks =
    (std::size_t{1} << slab_region_shift) / slab_chunk_bytes;
inline constexpr unsigned char slab_poison = 0x6b;
// The state byte of a place in a chunk where no slot starts.
inline constexpr unsigned char slab_no_slot = 0xff;

// The header of a chunk: its class's constants, then what the slab's lock
// guards. The state bytes follow it, one for each multiple of the slot
// size in the chunk (kernel/slab.cpp). The fast paths of kmalloc and kfree
// read none of it: they take the constants from slab_class_constants by
// the class that the chunk's region records, so that a free touches the
// object, its state byte and nothing else of the chunk.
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

// The places in a chunk of slots of `size`, each with its state byte: one
// per multiple of the size.
inline constexpr std::size_t slab_places(std::size_t size) {
  return (slab_chunk_bytes + size - 1) / size;
}

// The header that every chunk of class `index` starts with: slot 0 at the
// first multiple of the size behind the header and the state bytes, and as
// many slots as fit from there.
inline constexpr slab_chunk slab_layout(std::size_t index) {
  const std::size_t size = slab_class_sizes[index];
  const std::size_t first_slot = (sizeof(slab_chunk) + slab_places(size) + size - 1) / size * size;
  const std::size_t slots = (slab_chunk_bytes - first_slot) / size;
  slab_chunk c{};
  c.size = static_cast<std::uint32_t>(size);
  c.reciprocal = static_cast<std::uint32_t>(((std::uint64_t{1} << 32) + size - 1) / size);
  c.first_slot = static_cast<std::uint16_t>(first_slot);
  c.slots = static_cast<std::uint16_t>(slots);
  c.cache_limit = static_cast<std::uint16_t>(2 * slots);
  c.size_class = static_cast<std::uint16_t>(index);
  return c;
}

// What the fast paths need of a class, in one table that stays in the
// cache: 8 bytes a class.
struct slab_class_constant {
  std::uint16_t size;
  std::uint16_t cache_limit;
  std::uint32_t reciprocal;
};
inline constexpr auto slab_class_constants = [] {
  std::array<slab_class_constant, slab_classes> of{};
  for (std::size_t i = 0; i < slab_classes; ++i) {
    const slab_chunk c = slab_layout(i);
    of[i] = {static_cast<std::uint16_t>(c.size), c.cache_limit, c.reciprocal};
  }
  return of;
}();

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

// The multiple of the slot size at or below `offset` in a chunk of slots
// whose size has the reciprocal `reciprocal`, whose state byte tells what
// starts there: offset / size, by a multiplication rather than a division.
// Exact for every offset within a chunk: the reciprocal's rounding adds
// less than 2^14 / 2^32 to the quotient, far below the 1 / size that would
// carry it to the next integer.
inline std::uint32_t slab_place(std::uint32_t reciprocal, std::uint32_t offset) {
  return static_cast<std::uint32_t>((std::uint64_t{offset} * reciprocal) >> 32);
}

// The state byte of the place `place` of the chunk of `ptr`, found from the
// address alone.
inline unsigned char *slab_state_byte(const void *ptr, std::uint32_t place) {
  return slab_chunk_of(ptr)->states() + place;
}

// What the slab knows of one of its 2 MiB regions: the end of the chunks
// carved from it so far, and the class that each chunk was last laid out
// for. Written under the slab's lock before any slot of the chunk is handed
// out; read by kfree without it.
struct slab_region {
  std::atomic<std::uintptr_t> carved_end{0};
  std::atomic<std::uint8_t> chunk_class[slab_region_chunks] = {};
};

// Which chunks the slab has handed out, in constant time: a table of
// leaves indexed by the high bits of an address's 2 MiB region number,
// each leaf holding, indexed by the low bits, the region's record (none
// for a region the slab does not own). Entries are only added, under the
// slab's lock, so a free reads them without it.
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
  std::atomic<slab_region *> of[slab_leaf_size];
};
extern constinit std::atomic<slab_region_leaf *> slab_regions[slab_top_size];

// The record of the region of `address` when the slab owns that region;
// none otherwise.
inline const slab_region *slab_region_of(std::uintptr_t address) {
  const std::uintptr_t number = address >> slab_region_shift;
  const slab_region_leaf *leaf =
      slab_regions[(number >> slab_leaf_bits) & (slab_top_size - 1)].load(
          std::memory_order_acquire);
  return leaf ? leaf->of[number & (slab_leaf_size - 1)].load(std::memory_order_acquire) : nullptr;
}

// The class of the chunk of `address` when the slab handed that chunk out;
// slab_classes otherwise.
inline std::size_t slab_class_of_address(std::uintptr_t address) {
  const slab_region *region = slab_region_of(address);
  if (region == nullptr || address >= region->carved_end.load(std::memory_order_acquire))
    return slab_classes;
  return region->chunk_class[(address / slab_chunk_bytes) & (slab_region_chunks - 1)].load(
      std::memory_order_relaxed);
}

// Out of line: stops the kernel for a slot written after it was freed,
// and for a kfree of a pointer that kmalloc never handed out.
void slab_check_poison(const void *object, std::size_t size);
[[noreturn]] void never_handed_out(const void *ptr);

// Marks the slot of `object` of class `index`, just taken from a cache, as
// in use for `size` bytes, checking first where the build poisons that its
// poison is intact.
inline void slab_hand_out(void *object, std::size_t index, std::size_t size) {
  const slab_class_constant &c = slab_class_constants[index];
  if (poisoning)
    slab_check_poison(object, c.size);
  *slab_state_byte(object, slab_place(c.reciprocal, slab_offset(object))) =
      static_cast<unsigned char>(1 + c.size - size);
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
  slab_hand_out(object, index, size);
  return object;
}

// An object of `size` bytes (at most slab_largest), from the chunks when
// processor `p`'s cache is empty; none when the host's memory ran out.
[[nodiscard]] void *slab_alloc(processor_state &p, std::size_t size);

// Stops the kernel for a kfree of `ptr`, a pointer into a chunk for which
// slab_state_in_use found no slot in use. It never returns, but is not declared so: kfree then
// reaches it by a jump and keeps no stack frame of its own.
void slab_refuse(const void *ptr);

// The state byte of the slot at `ptr`, a pointer into a chunk of class
// `index` that the slab handed out, where `ptr` is a slot in use; none
// otherwise (a double free, or a pointer that is no slot).
//
// A pointer is a slot's exactly when it is a multiple of the slot size
// whose state byte is not slab_no_slot (the header, the state bytes or the
// chunk's tail), and the slot is in use when its byte is not 0: one test
// of the byte for both.
[[nodiscard]] inline unsigned char *slab_state_in_use(const void *ptr, std::size_t index) {
  const slab_class_constant &c = slab_class_constants[index];
  const std::uint32_t offset = slab_offset(ptr);
  const std::uint32_t place = slab_place(c.reciprocal, offset);
  unsigned char *state = slab_state_byte(ptr, place);
  if (place * c.size != offset || static_cast<unsigned char>(*state - 1) >= slab_no_slot - 1)
      [[unlikely]]
    return nullptr;
  return state;
}

// Takes back the slab object `ptr` of class `index`, whose slot's state
// byte in use is `state`, and returns the bytes asked for it: the slot is
// marked free, and poisoned where the build poisons. It then goes to a
// cache with slab_keep.
[[nodiscard]] inline std::size_t slab_release(const void *ptr, std::size_t index,
                                              unsigned char *state) {
  const std::size_t slot_size = slab_class_constants[index].size;
  const std::size_t size = slot_size + 1 - *state;
  *state = 0;
  if (poisoning)
    std::memset(const_cast<void *>(ptr), slab_poison, slot_size);
  return size;
}

// Out of line: gives every slot of processor `p`'s full cache of class
// `index` back to the chunks, then keeps `slot` in it.
void slab_cache_full(processor_state &p, void *slot, std::size_t index);

// Keeps the released slot `ptr` of class `index` in processor `p`'s cache
// for the next allocation of its class.
inline void slab_keep(processor_state &p, const void *ptr, std::size_t index) {
  void *slot = const_cast<void *>(ptr);
  if (p.cached[index] >= slab_class_constants[index].cache_limit) [[unlikely]]
    return slab_cache_full(p, slot, index);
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
