// The slab that serves kmalloc's objects of up to slab_largest bytes.
//
// Objects live in chunks of 16 KiB, aligned to their size, each holding the
// slots of one size class. Chunks are carved in address order from regions
// of 2 MiB, aligned to their size and backed by huge pages where the host
// offers them, as the kernel's own memory is mapped: a walk through a large
// tree then costs no page-table walk per node. Chunks are never given back
// to the system; an empty one is kept for the next class that needs a
// chunk, and the reserve counts only chunks holding an object. A free finds
// the chunk of an object by masking its address, finds in a two-level table
// indexed by the address's region whether a region holds it and handed that
// chunk out, and looks up the class in the chunk's header, so an object
// carries no header of its own.
//
// Each processor keeps up to cached_slots free slots per class, as a
// kernel's per-CPU slabs do: kmalloc takes the last one it freed, kfree
// gives the slot back to the processor that frees it, and only when a
// processor's cache runs empty or full does it take the slab's lock to move
// half a cache's worth of slots between its cache and the chunks. Under the
// lock a chunk's bitmap tells which of its slots are free in the chunk
// (neither in use nor in a cache), so that slots handed out are never
// scanned. Each chunk also keeps one state byte per slot, written only by
// the processor that owns the slot: 0 while it is not in use, otherwise 1
// plus the bytes by which the slot exceeds the size asked for, so that the
// bytes asked for are known again when the object is freed.
//
// Freed slots are filled with 0x6b, and a slot's poison is checked when it
// is handed out again: a write after free stops the kernel there. The
// release build leaves both out (standin::poisoning). A double free or a
// free of a pointer inside a chunk that is no slot stops the kernel in
// every build.
#include "kernel/slab.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>

namespace {

using standin::processor_state;

constexpr std::size_t chunk_bytes = 16 * 1024;
constexpr std::size_t region_bytes = 2 * 1024 * 1024;
constexpr unsigned int region_shift = 21;
static_assert(region_bytes == std::size_t{1} << region_shift);
constexpr std::size_t chunks_per_region = region_bytes / chunk_bytes;
constexpr std::size_t slot_alignment = 16;
constexpr unsigned char poison = 0x6b;
// Slots a processor takes from the chunks, or gives back, at a time.
constexpr std::size_t batch = standin::cached_slots / 2;

// Dense 8-byte steps up to 64 bytes, then four classes per doubling. The
// largest step, 128, keeps a slot's excess over the size asked for below
// 128, so that it fits in the slot's state byte.
constexpr std::array<std::uint16_t, standin::slab_classes> class_sizes = {
    8,   16,  24,  32,  40,  48,  56,  64,  80,  96,  112, 128,
    160, 192, 224, 256, 320, 384, 448, 512, 640, 768, 896, 1024,
};
constexpr std::size_t largest_class = class_sizes.back();
static_assert(largest_class == standin::slab_largest);

struct chunk {
  chunk *prev; // in its class's list of chunks with a free slot
  chunk *next;
  std::uint16_t size_class;
  std::uint16_t live; // slots in use or in a processor's cache
  std::uint16_t hint; // no bitmap word below this one has a free slot
  // Then the bitmap of free slots (a word per 64 slots), one state byte per
  // slot, and the slots from the class's offset on.

  [[nodiscard]] std::uint64_t *free_bits() { return reinterpret_cast<std::uint64_t *>(this + 1); }
};
static_assert(sizeof(chunk) % alignof(std::uint64_t) == 0);

struct size_class {
  std::size_t size = 0;
  std::size_t slots = 0;        // per chunk
  std::size_t words = 0;        // of the free bitmap
  std::size_t first_state = 0;  // offset of slot 0's state byte in a chunk
  std::size_t first_slot = 0;   // offset of slot 0 in a chunk
  std::uint64_t reciprocal = 0; // 2^32 / size rounded up: see slot_index
  chunk *with_room = nullptr;   // chunks with at least one free slot
  std::size_t empty = 0;        // chunks among them with no slot in use
};

std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

std::size_t bitmap_words(std::size_t slots) {
  return (slots + 63) / 64;
}

// Lays out a chunk of `size` slots: as many as fit behind the header, their
// bitmap and their state bytes.
size_class layout(std::size_t size) {
  size_class c;
  c.size = size;
  auto first_slot = [](std::size_t slots) {
    return round_up(sizeof(chunk) + bitmap_words(slots) * 8 + slots, slot_alignment);
  };
  c.slots = (chunk_bytes - sizeof(chunk)) / size;
  while (first_slot(c.slots) + c.slots * size > chunk_bytes)
    --c.slots;
  c.words = bitmap_words(c.slots);
  c.first_state = sizeof(chunk) + c.words * 8;
  c.first_slot = first_slot(c.slots);
  c.reciprocal = ((std::uint64_t{1} << 32) + size - 1) / size;
  return c;
}

// Memory obtained from the system for chunks. Its first `carved` chunks
// have been handed out to size classes.
struct region {
  std::uintptr_t base;
  std::atomic<std::size_t> carved;
};

// The region of every address, in constant time: a table of leaves indexed
// by the high bits of the region number, each leaf a table of regions
// indexed by the low bits. Leaves and regions are added under the slab's
// lock and never taken away, so a free reads them without it.
constexpr unsigned int address_bits = sizeof(void *) == 8 ? 48 : 32;
constexpr unsigned int region_number_bits = address_bits - region_shift;
constexpr unsigned int leaf_bits = region_number_bits / 2;
constexpr unsigned int top_bits = region_number_bits - leaf_bits;
constexpr std::size_t leaf_size = std::size_t{1} << leaf_bits;
constexpr std::size_t top_size = std::size_t{1} << top_bits;

struct region_leaf {
  std::atomic<region *> of[leaf_size];
};

struct slab_state {
  std::mutex lock; // guards the classes, the chunks' lists, bitmaps and counts
  std::array<size_class, class_sizes.size()> classes;
  std::array<std::uint8_t, largest_class / 8 + 1> class_of; // by size rounded up to 8
  std::atomic<region_leaf *> regions[top_size] = {};
  region *carving = nullptr;                         // the region carved now
  chunk *spare = nullptr;                            // empty chunks of no class
  std::size_t reserved = 0;                          // bytes of chunks holding an object
  std::array<unsigned char, largest_class> poisoned; // what a free slot holds

  slab_state() {
    std::size_t c = 0;
    for (std::size_t i = 0; i < class_sizes.size(); ++i)
      classes[i] = layout(class_sizes[i]);
    for (std::size_t eighths = 0; eighths < class_of.size(); ++eighths) {
      while (class_sizes[c] < eighths * 8)
        ++c;
      class_of[eighths] = static_cast<std::uint8_t>(c);
    }
    poisoned.fill(poison);
  }
};

// Out of line, so that slabs() inlines to the test of its guard.
[[gnu::noinline]] slab_state *make_slabs() {
  return new slab_state{};
}

inline slab_state &slabs() {
  static auto *const state = make_slabs();
  return *state;
}

void link_with_room(size_class &c, chunk *k) {
  k->prev = nullptr;
  k->next = c.with_room;
  if (c.with_room)
    c.with_room->prev = k;
  c.with_room = k;
}

void unlink_with_room(size_class &c, chunk *k) {
  if (k->prev)
    k->prev->next = k->next;
  else
    c.with_room = k->next;
  if (k->next)
    k->next->prev = k->prev;
}

// The slot whose bytes hold `offset` (from slot 0): offset / size, by a
// multiplication rather than a division on every kfree. Exact for every
// offset within a chunk: the reciprocal's rounding adds less than
// 2^14 / 2^32 to the quotient, far below the 1 / size that would carry it
// to the next integer.
std::size_t slot_index(const size_class &c, std::size_t offset) {
  return static_cast<std::size_t>((offset * c.reciprocal) >> 32);
}

unsigned char *slot_of(const size_class &c, chunk *k, std::size_t index) {
  return reinterpret_cast<unsigned char *>(k) + c.first_slot + index * c.size;
}

unsigned char *state_of(const size_class &c, chunk *k, std::size_t index) {
  return reinterpret_cast<unsigned char *>(k) + c.first_state + index;
}

chunk *chunk_of(const void *ptr) {
  return reinterpret_cast<chunk *>(reinterpret_cast<std::uintptr_t>(ptr) &
                                   ~std::uintptr_t{chunk_bytes - 1});
}

std::size_t index_in(const size_class &c, const chunk *k, const void *ptr) {
  return slot_index(c, static_cast<std::size_t>(static_cast<const unsigned char *>(ptr) -
                                                reinterpret_cast<const unsigned char *>(k)) -
                           c.first_slot);
}

// The region that holds `address`, or none.
region *region_of(const slab_state &s, std::uintptr_t address) {
  const std::uintptr_t number = address >> region_shift;
  if (number >> region_number_bits != 0)
    return nullptr;
  const region_leaf *leaf = s.regions[number >> leaf_bits].load(std::memory_order_acquire);
  if (leaf == nullptr)
    return nullptr;
  return leaf->of[number & (leaf_size - 1)].load(std::memory_order_acquire);
}

// Whether `base` is a chunk that a region handed out.
bool known_chunk(const slab_state &s, std::uintptr_t base) {
  const region *r = region_of(s, base);
  return r && (base - r->base) / chunk_bytes < r->carved.load(std::memory_order_acquire);
}

// Enters a fresh region in the table; false when the host's memory ran
// out for a leaf.
bool enter_region(slab_state &s, region *r) {
  const std::uintptr_t number = r->base >> region_shift;
  std::atomic<region_leaf *> &slot = s.regions[number >> leaf_bits];
  region_leaf *leaf = slot.load(std::memory_order_relaxed);
  if (leaf == nullptr) {
    leaf = new (std::nothrow) region_leaf{};
    if (leaf == nullptr)
      return false;
    slot.store(leaf, std::memory_order_release);
  }
  leaf->of[number & (leaf_size - 1)].store(r, std::memory_order_release);
  return true;
}

// A chunk from the spare ones, or else the next one of the region carved
// now, or else from a new region; none when the host's memory ran out.
chunk *obtain_chunk(slab_state &s, bool *was_spare) {
  *was_spare = s.spare != nullptr;
  if (chunk *k = s.spare) {
    s.spare = k->next;
    return k;
  }
  region *current = s.carving;
  if (!current || current->carved.load(std::memory_order_relaxed) == chunks_per_region) {
    void *memory = standin::map_huge_pages(region_bytes);
    if (!memory)
      return nullptr;
    auto *fresh = new (std::nothrow) region{reinterpret_cast<std::uintptr_t>(memory), 0};
    if (!fresh || !enter_region(s, fresh)) {
      delete fresh;
      munmap(memory, region_bytes);
      return nullptr;
    }
    s.carving = current = fresh;
  }
  const std::size_t carved = current->carved.load(std::memory_order_relaxed);
  auto *k = reinterpret_cast<chunk *>(current->base + carved * chunk_bytes);
  current->carved.store(carved + 1, std::memory_order_release);
  return k;
}

// A chunk laid out for class `index`, every slot free and poisoned, linked
// among the chunks with room; none when the host's memory ran out.
//
// A spare chunk that was last laid out for this same class keeps its
// layout: every slot in it was poisoned when it was freed, every state byte
// is 0 and every bit of its bitmap set, so that laying it out again would
// only rewrite the same bytes. The poison is still checked slot by slot as
// the slots are handed out.
chunk *new_chunk(slab_state &s, std::size_t index) {
  size_class &c = s.classes[index];
  bool was_spare;
  void *memory = obtain_chunk(s, &was_spare);
  if (!memory)
    return nullptr;
  auto *k = static_cast<chunk *>(memory);
  const bool laid_out = was_spare && k->size_class == index;
  k = new (memory) chunk{nullptr, nullptr, static_cast<std::uint16_t>(index), 0, 0};
  if (!laid_out) {
    std::uint64_t *bits = k->free_bits();
    std::fill(bits, bits + c.words, ~std::uint64_t{0});
    if (c.slots % 64 != 0)
      bits[c.words - 1] = (std::uint64_t{1} << (c.slots % 64)) - 1;
    std::memset(state_of(c, k, 0), 0, c.slots);
    if (standin::poisoning)
      std::memset(slot_of(c, k, 0), poison, c.slots * c.size);
  }
  link_with_room(c, k);
  ++c.empty;
  return k;
}

// Keeps an empty chunk among the spare ones. It stays known as a chunk, so
// that a later kfree into it is still told a double kfree.
void spare_chunk(slab_state &s, size_class &c, chunk *k) {
  unlink_with_room(c, k);
  k->next = s.spare;
  s.spare = k;
}

// Takes a free slot out of chunk `k`, which has one.
void *take_slot(slab_state &s, size_class &c, chunk *k) {
  std::uint64_t *bits = k->free_bits();
  std::size_t word = k->hint;
  while (bits[word] == 0)
    ++word;
  const auto bit = static_cast<std::size_t>(std::countr_zero(bits[word]));
  bits[word] &= bits[word] - 1;
  k->hint = static_cast<std::uint16_t>(word);
  if (k->live == 0) {
    --c.empty;
    s.reserved += chunk_bytes;
  }
  ++k->live;
  if (k->live == c.slots)
    unlink_with_room(c, k);
  return slot_of(c, k, word * 64 + bit);
}

// Gives a slot back to its chunk. A chunk left empty no longer counts as
// reserved. Each class keeps one empty chunk for its next allocation, so
// that a steady allocate-and-free never lays out a chunk anew; a second
// empty one becomes a spare for any class.
void return_slot(slab_state &s, void *ptr) {
  chunk *k = chunk_of(ptr);
  size_class &c = s.classes[k->size_class];
  const std::size_t slot = index_in(c, k, ptr);
  k->free_bits()[slot / 64] |= std::uint64_t{1} << (slot % 64);
  k->hint = static_cast<std::uint16_t>(std::min<std::size_t>(k->hint, slot / 64));
  const bool was_full = k->live == c.slots;
  --k->live;
  if (was_full)
    link_with_room(c, k);
  if (k->live != 0)
    return;
  s.reserved -= chunk_bytes;
  if (c.empty > 0)
    spare_chunk(s, c, k);
  else
    ++c.empty;
}

// Fills an empty cache of class `index` with up to `batch` slots; false
// when the host's memory ran out before one was found.
[[gnu::noinline]] bool refill(processor_state &p, std::size_t index) {
  slab_state &s = slabs();
  const std::lock_guard hold(s.lock);
  size_class &c = s.classes[index];
  unsigned int &count = p.cached[index];
  while (count < batch) {
    chunk *k = c.with_room ? c.with_room : new_chunk(s, index);
    if (!k)
      break;
    // Slots are taken so that the cache hands out the lowest one first.
    p.cache[index][batch - 1 - count] = take_slot(s, c, k);
    ++count;
  }
  if (count != 0 && count < batch)
    std::move(p.cache[index] + batch - count, p.cache[index] + batch, p.cache[index]);
  return count != 0;
}

// Gives the oldest `n` slots of a cache back to their chunks.
void give_back(processor_state &p, std::size_t index, unsigned int n) {
  slab_state &s = slabs();
  const std::lock_guard hold(s.lock);
  void **cache = p.cache[index];
  for (unsigned int i = 0; i < n; ++i)
    return_slot(s, cache[i]);
  std::move(cache + n, cache + p.cached[index], cache);
  p.cached[index] -= n;
}

[[gnu::noinline]] void overflow(processor_state &p, std::size_t index) {
  give_back(p, index, static_cast<unsigned int>(batch));
}

} // namespace

namespace standin {

void *map_huge_pages(std::size_t bytes) {
  const std::size_t size = round_up(bytes, region_bytes);
  void *mapped = mmap(nullptr, size + region_bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED)
    return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t base = (start + region_bytes - 1) & ~std::uintptr_t{region_bytes - 1};
  if (base > start)
    munmap(mapped, base - start);
  if (const std::uintptr_t end = start + size + region_bytes; end > base + size)
    munmap(reinterpret_cast<void *>(base + size), end - base - size);
#ifdef MADV_HUGEPAGE
  // Only advice: where the host has no huge pages, small ones serve.
  (void)madvise(reinterpret_cast<void *>(base), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void *>(base);
}

void unmap_huge_pages(void *base, std::size_t bytes) {
  munmap(base, round_up(bytes, region_bytes));
}

void never_handed_out(const void *ptr) {
  panic("kfree of %p, which kmalloc never handed out", ptr);
}

void *slab_alloc(processor_state &p, std::size_t size) {
  slab_state &s = slabs();
  const std::size_t index = s.class_of[(size + 7) / 8];
  if (p.cached[index] == 0 && !refill(p, index))
    return nullptr;
  void *object = p.cache[index][--p.cached[index]];
  const size_class &c = s.classes[index];
  chunk *k = chunk_of(object);
  if (standin::poisoning && std::memcmp(object, s.poisoned.data(), c.size) != 0)
    standin::panic("slab object %p of %zu bytes was written after it was freed", object, c.size);
  *state_of(c, k, index_in(c, k, object)) = static_cast<unsigned char>(1 + c.size - size);
  return object;
}

bool slab_free(processor_state &p, const void *ptr, std::size_t *size) {
  slab_state &s = slabs();
  const auto base = reinterpret_cast<std::uintptr_t>(ptr) & ~std::uintptr_t{chunk_bytes - 1};
  if (!known_chunk(s, base))
    return false;
  chunk *k = chunk_of(ptr);
  const std::size_t index = k->size_class;
  const size_class &c = s.classes[index];
  auto offset = static_cast<std::size_t>(static_cast<const unsigned char *>(ptr) -
                                         reinterpret_cast<const unsigned char *>(k));
  if (offset < c.first_slot)
    never_handed_out(ptr);
  const std::size_t slot = slot_index(c, offset - c.first_slot);
  if (slot * c.size != offset - c.first_slot || slot >= c.slots)
    never_handed_out(ptr);
  unsigned char &state = *state_of(c, k, slot);
  if (state == 0)
    panic("double kfree of %p", ptr);

  *size = c.size - (state - 1u);
  state = 0;
  if (standin::poisoning)
    std::memset(slot_of(c, k, slot), poison, c.size);
  if (p.cached[index] == cached_slots)
    overflow(p, index);
  p.cache[index][p.cached[index]++] = const_cast<void *>(ptr);
  return true;
}

void drain_cache(processor_state &p) {
  for (std::size_t index = 0; index < slab_classes; ++index)
    if (p.cached[index] != 0)
      give_back(p, index, p.cached[index]);
}

std::size_t slab_reserved() {
  slab_state &s = slabs();
  const std::lock_guard hold(s.lock);
  return s.reserved;
}

} // namespace standin
