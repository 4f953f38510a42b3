// The slab that serves kmalloc's objects of up to slab_largest bytes: the
// chunks, their lists and the regions they come from. The paths of every
// kmalloc and kfree are inline in kernel/slab.hpp.
//
// Objects live in chunks of 16 KiB, aligned to their size, each holding the
// slots of one size class. Chunks are carved in address order from regions
// of 2 MiB, aligned to their size and backed by huge pages where the host
// offers them, as the kernel's own memory is mapped: a walk through a large
// tree then costs no page-table walk per node. Chunks are never given back
// to the system; an empty one is kept for the next class that needs a
// chunk, and the reserve counts only chunks holding an object or a slot in
// a processor's cache. A free finds in a two-level table indexed by the
// address's region whether the slab handed out the chunk of an object
// (each region's record has the end of the chunks carved from it) and the
// class that chunk is laid out for (a byte a chunk in the same record), so
// an object carries no header of its own and a free reads no chunk's
// header: the records of the regions in use are a few cache lines that
// stay in the cache, where the headers of chunks freed into in random
// order are not.
//
// A chunk is laid out as
//
//   header | state bytes | padding | slot 0 | slot 1 | ... | tail
//
// with slot 0 at a multiple of the slot size, so that every slot starts at
// one, and a state byte for each multiple of the size in the chunk. The
// header repeats the constants of its class (slot size, the offset of slot
// 0, the reciprocal of the size) for the slow paths. A slot's state byte is
// written only by the processor that owns the slot: 0 while it is not in use, otherwise 1 plus the
// bytes by which the slot exceeds the size asked for, so that the bytes asked for are known again
// when the object is freed and a second kfree of it is told apart. The bytes of the multiples where
// no slot starts (in the header, the state bytes, the padding or the tail) hold slab_no_slot, so
// that kfree tells a pointer that is no slot's by the same test of the byte.
//
// Free slots are kept on singly-linked lists threaded through their first
// word, as a kernel's slab does: each chunk's free slots (guarded by the
// slab's lock) and, per processor and class, the processor's cache of free
// slots with its length (owned by the processor, no lock). kmalloc pops the
// slot its processor freed last, kfree pushes onto its processor's cache.
// Only when a cache runs empty does the processor take the slab's lock, and
// with it the whole free list of a chunk at once: a few stores for any
// number of slots. Only when a cache reaches its limit, two chunks' worth
// of slots, does the processor give every slot of it back to its chunk, a
// few stores per slot. The limit above one chunk's worth keeps a processor
// that frees and allocates in turn from moving a whole chunk's list back
// and forth. It also bounds what the caches keep out of the chunks: two
// chunks' worth of slots per class and processor, which, freed in random
// order, may keep as many chunks reserved.
//
// Freed slots are filled with 0x6b past their link word, and that poison is
// checked when a slot is handed out again: a write after free stops the
// kernel there. The release build leaves both out (kernel::poisoning). A
// double free or a free of a pointer inside a chunk that is no slot stops
// the kernel in every build.
#include "kernel/slab.hpp"

#include <mutex>
#include <new>
#include <sys/mman.h>

namespace kernel {

constinit std::atomic<slab_region_leaf *> slab_regions[slab_top_size] = {};

} // namespace kernel

namespace {

using kernel::processor_state;
using kernel::slab_chunk;
using kernel::slab_chunk_bytes;
using kernel::slab_link;

constexpr std::size_t region_bytes = std::size_t{1} << kernel::slab_region_shift;
// The link word of a free slot, which the poison leaves out.
constexpr std::size_t link_bytes = sizeof(void *);
// A cache that runs empty takes free lists of chunks until it holds at
// least this many slots (one list is enough unless a chunk is nearly full).
constexpr unsigned int refill_least = 16;
constexpr std::size_t largest_class = kernel::slab_largest;

// What the slab keeps per class: the header that every chunk of the class
// starts with, and the chunks with a free slot.
struct size_class {
  slab_chunk layout{};
  slab_chunk *with_room = nullptr; // chunks with at least one free slot
  std::size_t empty = 0;           // chunks among them with no slot in use
};

std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

unsigned char *slot_of(slab_chunk *k, std::size_t index) {
  return reinterpret_cast<unsigned char *>(k) + k->first_slot + index * k->size;
}

struct slab_state {
  std::mutex lock; // guards the classes, the chunks' lists and counts
  std::array<size_class, kernel::slab_classes> classes;
  std::uintptr_t carving = 0;                        // the next chunk of the region carved now
  std::uintptr_t carving_end = 0;                    // the end of that region
  slab_chunk *spare = nullptr;                       // empty chunks of no class
  std::size_t reserved = 0;                          // bytes of chunks holding an object
  std::array<unsigned char, largest_class> poisoned; // what a free slot holds past its link

  slab_state() {
    for (std::size_t i = 0; i < classes.size(); ++i)
      classes[i].layout = kernel::slab_layout(i);
    poisoned.fill(kernel::slab_poison);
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

void link_with_room(size_class &c, slab_chunk *k) {
  k->prev = nullptr;
  k->next = c.with_room;
  if (c.with_room)
    c.with_room->prev = k;
  c.with_room = k;
}

void unlink_with_room(size_class &c, slab_chunk *k) {
  if (k->prev)
    k->prev->next = k->next;
  else
    c.with_room = k->next;
  if (k->next)
    k->next->prev = k->prev;
}

// The record of the region of `base` in the table of regions, added with
// its leaf where needed; none when the host's memory ran out for either.
kernel::slab_region *region_entry(std::uintptr_t base) {
  const std::uintptr_t number = base >> kernel::slab_region_shift;
  std::atomic<kernel::slab_region_leaf *> &slot =
      kernel::slab_regions[number >> kernel::slab_leaf_bits];
  kernel::slab_region_leaf *leaf = slot.load(std::memory_order_relaxed);
  if (leaf == nullptr) {
    leaf = new (std::nothrow) kernel::slab_region_leaf{};
    if (leaf == nullptr)
      return nullptr;
    slot.store(leaf, std::memory_order_release);
  }
  std::atomic<kernel::slab_region *> &of = leaf->of[number & (kernel::slab_leaf_size - 1)];
  kernel::slab_region *region = of.load(std::memory_order_relaxed);
  if (region == nullptr) {
    region = new (std::nothrow) kernel::slab_region{};
    if (region == nullptr)
      return nullptr;
    of.store(region, std::memory_order_release);
  }
  return region;
}

// A chunk from the spare ones, or else the next one of the region carved
// now, or else from a new region; none when the host's memory ran out.
// The chunk is entered as handed out before it is returned.
slab_chunk *obtain_chunk(slab_state &s, bool *was_spare) {
  *was_spare = s.spare != nullptr;
  if (slab_chunk *k = s.spare) {
    s.spare = k->next;
    return k;
  }
  if (s.carving == s.carving_end) {
    void *memory = kernel::map_huge_pages(region_bytes);
    if (!memory)
      return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(memory);
    if (!region_entry(base)) {
      munmap(memory, region_bytes);
      return nullptr;
    }
    s.carving = base;
    s.carving_end = base + region_bytes;
  }
  auto *k = reinterpret_cast<slab_chunk *>(s.carving);
  s.carving += slab_chunk_bytes;
  region_entry(s.carving - 1)->carved_end.store(s.carving, std::memory_order_release);
  return k;
}

// A chunk laid out for class `index`, every slot free and poisoned and on
// the chunk's free list in address order, linked among the chunks with
// room; none when the host's memory ran out.
//
// A spare chunk that was last laid out for this same class keeps its
// layout: every slot in it was poisoned when it was freed and is on its
// free list, every state byte is 0, so that laying it out again would only
// rewrite the same bytes in another order. The poison is still checked slot
// by slot as the slots are handed out.
slab_chunk *new_chunk(slab_state &s, std::size_t index) {
  size_class &c = s.classes[index];
  bool was_spare;
  slab_chunk *k = obtain_chunk(s, &was_spare);
  if (!k)
    return nullptr;
  if (!was_spare || k->size_class != index) {
    *k = c.layout;
    const auto address = reinterpret_cast<std::uintptr_t>(k);
    region_entry(address)
        ->chunk_class[(address / slab_chunk_bytes) & (kernel::slab_region_chunks - 1)]
        .store(static_cast<std::uint8_t>(index), std::memory_order_relaxed);
    const std::size_t first = k->first_slot / k->size;
    std::memset(k->states(), kernel::slab_no_slot, kernel::slab_places(k->size));
    std::memset(k->states() + first, 0, k->slots);
    if (kernel::poisoning)
      std::memset(slot_of(k, 0), kernel::slab_poison, std::size_t{k->slots} * k->size);
    void *free = nullptr;
    for (std::size_t i = k->slots; i-- > 0;) {
      slab_link(slot_of(k, i)) = free;
      free = slot_of(k, i);
    }
    k->free = free;
  }
  link_with_room(c, k);
  ++c.empty;
  return k;
}

// Keeps an empty chunk among the spare ones. It stays known as a chunk, so
// that a later kfree into it is still told a double kfree.
void spare_chunk(slab_state &s, size_class &c, slab_chunk *k) {
  unlink_with_room(c, k);
  k->next = s.spare;
  s.spare = k;
}

// Takes the whole free list of chunk `k`, which has a free slot, and
// returns its first slot, with `*taken` set to its length.
void *take_free_list(slab_state &s, size_class &c, slab_chunk *k, unsigned int *taken) {
  *taken = k->slots - k->live;
  if (k->live == 0) {
    --c.empty;
    s.reserved += slab_chunk_bytes;
  }
  k->live = k->slots;
  void *list = k->free;
  k->free = nullptr;
  unlink_with_room(c, k);
  return list;
}

// Gives a slot of class `c` back to its chunk. A chunk left empty no
// longer counts as reserved. Each class keeps one empty chunk for its next
// allocation, so that a steady allocate-and-free never lays out a chunk
// anew; a second empty one becomes a spare for any class.
void return_slot(slab_state &s, size_class &c, void *slot) {
  slab_chunk *k = kernel::slab_chunk_of(slot);
  void *was_free = k->free;
  slab_link(slot) = was_free;
  k->free = slot;
  if (was_free == nullptr) // every slot was live
    link_with_room(c, k);
  if (--k->live != 0)
    return;
  s.reserved -= slab_chunk_bytes;
  if (c.empty > 0)
    spare_chunk(s, c, k);
  else
    ++c.empty;
}

} // namespace

namespace kernel {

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

void slab_refuse(const void *ptr) {
  slab_chunk *k = slab_chunk_of(ptr);
  const std::uint32_t offset = slab_offset(ptr);
  const std::uint32_t place = slab_place(k->reciprocal, offset);
  if (place * k->size != offset || k->states()[place] == slab_no_slot)
    never_handed_out(ptr);
  panic("double kfree of %p", ptr);
}

void slab_check_poison(const void *object, std::size_t size) {
  if (size > link_bytes && std::memcmp(static_cast<const unsigned char *>(object) + link_bytes,
                                       slabs().poisoned.data(), size - link_bytes) != 0)
    panic("slab object %p of %zu bytes was written after it was freed", object, size);
}

namespace {

// Fills processor `p`'s empty cache of class `index` with the free lists of
// chunks; false when the host's memory ran out before a slot was found.
// The lists gathered are short whenever a second one joins them, so that
// walking the first to its end costs little.
bool refill(processor_state &p, std::size_t index) {
  slab_state &s = slabs();
  const std::lock_guard hold(s.lock);
  size_class &c = s.classes[index];
  void *cache = nullptr;
  unsigned int count = 0;
  while (count < refill_least) {
    slab_chunk *k = c.with_room ? c.with_room : new_chunk(s, index);
    if (!k)
      break;
    unsigned int taken;
    void *list = take_free_list(s, c, k, &taken);
    if (cache) {
      void *last = cache;
      while (slab_link(last))
        last = slab_link(last);
      slab_link(last) = list;
    } else {
      cache = list;
    }
    count += taken;
  }
  p.cache[index] = cache;
  p.cached[index] = count;
  return count != 0;
}

// Gives every slot of processor `p`'s cache of class `index` back to its
// chunk.
void give_back(processor_state &p, std::size_t index) {
  slab_state &s = slabs();
  const std::lock_guard hold(s.lock);
  size_class &c = s.classes[index];
  for (void *slot = p.cache[index]; slot;) {
    void *next = slab_link(slot);
    return_slot(s, c, slot);
    slot = next;
  }
  p.cache[index] = nullptr;
  p.cached[index] = 0;
}

} // namespace

void *slab_alloc(processor_state &p, std::size_t size) {
  const std::size_t index = slab_class_of[(size + 7) / 8];
  if (p.cache[index] == nullptr && !refill(p, index))
    return nullptr;
  return slab_alloc_cached(p, size);
}

void slab_cache_full(processor_state &p, void *slot, std::size_t index) {
  give_back(p, index);
  slab_keep(p, slot, index);
}

void drain_cache(processor_state &p) {
  for (std::size_t index = 0; index < slab_classes; ++index)
    if (p.cache[index] != nullptr)
      give_back(p, index);
}

std::size_t slab_reserved() {
  slab_state &s = slabs();
  const std::lock_guard hold(s.lock);
  return s.reserved;
}

} // namespace kernel
