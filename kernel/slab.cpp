// The slab that serves kmalloc's objects of up to slab_largest bytes.
//
// Objects live in chunks of 16 KiB, aligned to their size, each holding the
// slots of one size class. Chunks are carved in address order from regions
// of 2 MiB, aligned to their size and backed by huge pages where the host
// offers them, as the kernel's own memory is mapped: a walk through a large
// tree then costs no page-table walk per node. Chunks are never given back
// to the system; an empty one is kept for the next class that needs a
// chunk, and the reserve counts only chunks holding an object. A free finds
// the chunk of an object by masking its address, checks that its region
// handed that chunk out, and looks up the class in the chunk's header, so
// an object carries no header of its own. Each chunk keeps one state byte
// per slot: 0 for a free slot, otherwise 1 plus the bytes by which the slot
// exceeds the size asked for, so that the bytes asked for are known again
// when the object is freed.
//
// Freed slots are filled with 0x6b, and a slot's poison is checked when it
// is handed out again: a write after free stops the kernel there. The
// release build leaves both out (standin::poisoning). A double free or a
// free of a pointer inside a chunk that is no slot stops the kernel in
// every build.
#include "kernel/slab.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <vector>

namespace {

constexpr std::size_t chunk_bytes = 16 * 1024;
constexpr std::size_t region_bytes = 2 * 1024 * 1024;
constexpr std::size_t chunks_per_region = region_bytes / chunk_bytes;
constexpr std::size_t slot_alignment = 16;
constexpr unsigned char poison = 0x6b;

// Dense 8-byte steps up to 64 bytes, then four classes per doubling. The
// largest step, 128, keeps a slot's excess over the size asked for below
// 128, so that it fits in the slot's state byte.
constexpr std::array<std::uint16_t, 24> class_sizes = {
    8,   16,  24,  32,  40,  48,  56,  64,  80,  96,  112, 128,
    160, 192, 224, 256, 320, 384, 448, 512, 640, 768, 896, 1024,
};
constexpr std::size_t largest_class = class_sizes.back();
static_assert(largest_class == standin::slab_largest);

struct chunk {
  chunk *prev; // in its class's list of chunks with a free slot
  chunk *next;
  std::uint16_t size_class;
  std::uint16_t live; // slots in use
  std::uint16_t hint; // no slot below this one is free
  // Then one state byte per slot, and the slots from the class's offset on.

  [[nodiscard]] unsigned char *state() { return reinterpret_cast<unsigned char *>(this + 1); }
};

struct size_class {
  std::size_t size = 0;
  std::size_t slots = 0;        // per chunk
  std::size_t first_slot = 0;   // offset of slot 0 in a chunk
  std::uint64_t reciprocal = 0; // 2^32 / size rounded up: see slot_index
  chunk *with_room = nullptr;   // chunks with at least one free slot
  std::size_t empty = 0;        // chunks among them with no slot in use
};

std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

// Lays out a chunk of `size` slots: as many as fit behind the header and
// their state bytes.
size_class layout(std::size_t size) {
  size_class c;
  c.size = size;
  c.slots = (chunk_bytes - sizeof(chunk)) / (size + 1);
  while (round_up(sizeof(chunk) + c.slots, slot_alignment) + c.slots * size > chunk_bytes)
    --c.slots;
  c.first_slot = round_up(sizeof(chunk) + c.slots, slot_alignment);
  c.reciprocal = ((std::uint64_t{1} << 32) + size - 1) / size;
  return c;
}

// Memory obtained from the system for chunks. Its first `carved` chunks
// have been handed out to size classes.
struct region {
  std::uintptr_t base;
  std::size_t carved;
};

struct slab_state {
  std::array<size_class, class_sizes.size()> classes;
  std::array<std::uint8_t, largest_class / 8 + 1> class_of; // by size rounded up to 8
  std::vector<region> regions;                              // by base address
  std::uintptr_t carving = 0;                               // base of the region carved now
  std::size_t last_found = 0;                               // index of region_of's last answer
  chunk *spare = nullptr;                                   // empty chunks of no class
  std::size_t reserved = 0;                                 // bytes of chunks holding an object
  std::array<unsigned char, largest_class> poisoned;        // what a free slot holds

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

// A region of region_bytes aligned to its size, asking for huge pages; none
// when the host's memory ran out.
void *map_region() {
  return standin::map_huge_pages(region_bytes);
}

// The region that holds `address`, or none. The region found last is tried
// first: consecutive frees mostly fall into one region.
region *region_of(std::uintptr_t address) {
  slab_state &s = slabs();
  const std::uintptr_t base = address & ~std::uintptr_t{region_bytes - 1};
  if (s.last_found < s.regions.size() && s.regions[s.last_found].base == base)
    return &s.regions[s.last_found];
  auto it = std::lower_bound(s.regions.begin(), s.regions.end(), base,
                             [](const region &r, std::uintptr_t b) { return r.base < b; });
  if (it == s.regions.end() || it->base != base)
    return nullptr;
  s.last_found = static_cast<std::size_t>(it - s.regions.begin());
  return &*it;
}

// Whether `base` is a chunk that a region handed out.
bool known_chunk(std::uintptr_t base) {
  const region *r = region_of(base);
  return r && (base - r->base) / chunk_bytes < r->carved;
}

// A chunk from the spare ones, or else the next one of the newest region
// with room, or else from a new region; none when the host's memory ran
// out. The regions stay sorted by address for region_of.
chunk *obtain_chunk(bool *was_spare) {
  slab_state &s = slabs();
  *was_spare = s.spare != nullptr;
  if (chunk *k = s.spare) {
    s.spare = k->next;
    return k;
  }
  region *current = s.carving ? region_of(s.carving) : nullptr;
  if (!current || current->carved == chunks_per_region) {
    void *memory = map_region();
    if (!memory)
      return nullptr;
    const region fresh{reinterpret_cast<std::uintptr_t>(memory), 0};
    try {
      auto it = std::lower_bound(s.regions.begin(), s.regions.end(), fresh.base,
                                 [](const region &r, std::uintptr_t b) { return r.base < b; });
      current = &*s.regions.insert(it, fresh);
    } catch (const std::bad_alloc &) {
      munmap(memory, region_bytes);
      return nullptr;
    }
    s.carving = fresh.base;
  }
  auto *k = reinterpret_cast<chunk *>(current->base + current->carved * chunk_bytes);
  ++current->carved;
  return k;
}

// A chunk laid out for class `index`, every slot free and poisoned, linked
// among the chunks with room; none when the host's memory ran out.
//
// A spare chunk that was last laid out for this same class keeps its
// layout: every slot in it was poisoned when it was freed and every state
// byte is 0, so that laying it out again would only rewrite the same bytes.
// The poison is still checked slot by slot as the slots are handed out.
chunk *new_chunk(std::size_t index) {
  size_class &c = slabs().classes[index];
  bool was_spare;
  void *memory = obtain_chunk(&was_spare);
  if (!memory)
    return nullptr;
  auto *k = static_cast<chunk *>(memory);
  const bool laid_out = was_spare && k->size_class == index;
  k = new (memory) chunk{nullptr, nullptr, static_cast<std::uint16_t>(index), 0, 0};
  if (!laid_out) {
    std::memset(k->state(), 0, c.slots);
    if (standin::poisoning)
      std::memset(slot_of(c, k, 0), poison, c.slots * c.size);
  }
  link_with_room(c, k);
  ++c.empty;
  return k;
}

// Keeps an empty chunk among the spare ones. It stays known as a chunk, so
// that a later kfree into it is still told a double kfree.
void spare_chunk(size_class &c, chunk *k) {
  slab_state &s = slabs();
  unlink_with_room(c, k);
  k->next = s.spare;
  s.spare = k;
}

// Frees a slot of chunk `k`. A chunk left empty no longer counts as
// reserved. Each class keeps one empty chunk for its next allocation, so
// that a steady allocate-and-free never lays out a chunk anew; a second
// empty one becomes a spare for any class.
void free_slot(chunk *k, const void *ptr, std::size_t *size) {
  slab_state &s = slabs();
  size_class &c = s.classes[k->size_class];
  auto offset = static_cast<std::size_t>(static_cast<const unsigned char *>(ptr) -
                                         reinterpret_cast<const unsigned char *>(k));
  if (offset < c.first_slot)
    standin::never_handed_out(ptr);
  const std::size_t slot = slot_index(c, offset - c.first_slot);
  if (slot * c.size != offset - c.first_slot)
    standin::never_handed_out(ptr);
  if (slot >= c.slots)
    standin::never_handed_out(ptr);
  unsigned char &state = k->state()[slot];
  if (state == 0)
    standin::panic("double kfree of %p", ptr);

  *size = c.size - (state - 1u);
  state = 0;
  if (standin::poisoning)
    std::memset(slot_of(c, k, slot), poison, c.size);
  k->hint = static_cast<std::uint16_t>(std::min<std::size_t>(k->hint, slot));
  bool was_full = k->live == c.slots;
  --k->live;
  if (was_full)
    link_with_room(c, k);
  if (k->live != 0)
    return;
  s.reserved -= chunk_bytes;
  if (c.empty > 0)
    spare_chunk(c, k);
  else
    ++c.empty;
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

void *slab_alloc(std::size_t size) {
  slab_state &s = slabs();
  std::size_t index = s.class_of[(size + 7) / 8];
  size_class &c = s.classes[index];
  chunk *k = c.with_room ? c.with_room : new_chunk(index);
  if (!k)
    return nullptr;

  unsigned char *state = k->state();
  auto *free_state =
      static_cast<unsigned char *>(std::memchr(state + k->hint, 0, c.slots - k->hint));
  auto slot = static_cast<std::size_t>(free_state - state);
  unsigned char *object = slot_of(c, k, slot);
  if (standin::poisoning && std::memcmp(object, s.poisoned.data(), c.size) != 0)
    standin::panic("slab object %p of %zu bytes was written after it was freed",
                   static_cast<void *>(object), c.size);

  *free_state = static_cast<unsigned char>(1 + c.size - size);
  k->hint = static_cast<std::uint16_t>(slot + 1);
  if (k->live == 0) {
    --c.empty;
    s.reserved += chunk_bytes;
  }
  ++k->live;
  if (k->live == c.slots)
    unlink_with_room(c, k);
  return object;
}

bool slab_free(const void *ptr, std::size_t *size) {
  const auto base = reinterpret_cast<std::uintptr_t>(ptr) & ~std::uintptr_t{chunk_bytes - 1};
  if (!known_chunk(base))
    return false;
  free_slot(reinterpret_cast<chunk *>(base), ptr, size);
  return true;
}

std::size_t slab_reserved() {
  return slabs().reserved;
}

} // namespace standin
