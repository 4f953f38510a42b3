// kmalloc and kfree: size classes, accounting, poisoning, the checks of a
// kfree, and the failures that can be armed.
#include "tests/kernel_bed.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using kernel_alloc = kernel_test;

TEST_F(kernel_alloc, objects_of_mixed_sizes_never_overlap_and_are_all_counted) {
  std::mt19937 rng(20240611);
  SCOPED_TRACE("seed 20240611");
  struct object {
    unsigned char *at;
    std::size_t size;
    unsigned char fill;
  };
  std::vector<object> objects;
  std::size_t bytes = 0;
  for (int i = 0; i < 3000; ++i) {
    // Mostly small objects, some above the largest size class.
    std::size_t size = i % 10 == 0 ? rng() % 3000 : rng() % 130;
    auto *at = static_cast<unsigned char *>(kmalloc(size, GFP_ATOMIC));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 8, 0u) << "size " << size;
    auto fill = static_cast<unsigned char>(i);
    std::memset(at, fill, size);
    objects.push_back({at, size, fill});
    bytes += size;
  }
  EXPECT_EQ(kernel::memory().live_objects, objects.size());
  EXPECT_EQ(kernel::memory().live_bytes, bytes);
  EXPECT_EQ(kernel::memory().allocations, objects.size());
  EXPECT_GE(kernel::memory().reserved_bytes, bytes);

  std::shuffle(objects.begin(), objects.end(), rng);
  for (const object &o : objects) {
    ASSERT_EQ(std::count(o.at, o.at + o.size, o.fill), static_cast<std::ptrdiff_t>(o.size))
        << "object of " << o.size << " bytes was overwritten";
    kfree(o.at);
  }
  EXPECT_EQ(kernel::memory().live_objects, 0u);
  EXPECT_EQ(kernel::memory().live_bytes, 0u);
  EXPECT_EQ(kernel::memory().allocations, objects.size());
}

// The module's hot records: 40 and 24 bytes on the 64-bit host, 48 and 20
// on the 32-bit platform, 80 for an entry on the host. Each size runs on a
// processor of its own, whose cached free slots go back to their chunks
// when it ends, so that the next size starts from no cached slot.
TEST_F(kernel_alloc, many_small_objects_cost_at_most_a_tenth_more_than_their_size) {
  for (std::size_t size : {20u, 24u, 40u, 48u, 80u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::thread([size] {
      const kernel::processor cpu;
      constexpr std::size_t count = 20000;
      std::size_t reserved_before = kernel::memory().reserved_bytes;
      std::vector<unsigned char *> objects;
      for (std::size_t i = 0; i < count; ++i) {
        objects.push_back(static_cast<unsigned char *>(kmalloc(size, GFP_ATOMIC)));
        std::memset(objects.back(), static_cast<int>(i), size);
      }
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(std::count(objects[i], objects[i] + size, static_cast<unsigned char>(i)),
                  static_cast<std::ptrdiff_t>(size))
            << "object " << i << " was overwritten";
      double per_object =
          static_cast<double>(kernel::memory().reserved_bytes - reserved_before) / count;
      // A 20-byte record sits in the 24-byte class.
      double class_size = static_cast<double>((size + 7) / 8 * 8);
      EXPECT_LE(per_object, 1.1 * class_size);
      EXPECT_GE(per_object, static_cast<double>(size));
      for (void *object : objects)
        kfree(object);
    }).join();
  }
}

// A processor keeps at most two chunks' worth of free slots of a class in
// its cache (slots freed in the order they were handed out span at most
// three chunks of 16 KiB); every other freed slot goes back to its chunk,
// and a chunk left with no slot in use or cached counts in no reserve.
TEST_F(kernel_alloc, freed_objects_beyond_a_processors_cache_leave_no_reserve) {
  std::size_t reserved_before = kernel::memory().reserved_bytes;
  std::thread([reserved_before] {
    const kernel::processor cpu;
    std::vector<void *> objects;
    for (int i = 0; i < 20000; ++i)
      objects.push_back(kmalloc(40, GFP_ATOMIC));
    EXPECT_GE(kernel::memory().reserved_bytes - reserved_before, 20000u * 40);
    for (void *object : objects)
      kfree(object);
    EXPECT_LE(kernel::memory().reserved_bytes - reserved_before, 3u * 16 * 1024);
  }).join();
  EXPECT_EQ(kernel::memory().reserved_bytes, reserved_before);
}

TEST_F(kernel_alloc, freed_slot_is_poisoned_and_handed_out_again) {
  if (!slab_allocator)
    GTEST_SKIP() << "the system allocator serves every object";
  if (!poisoning)
    GTEST_SKIP() << "this build does not poison freed slots";
  auto *first = static_cast<unsigned char *>(kmalloc(40, GFP_ATOMIC));
  void *neighbour = kmalloc(40, GFP_ATOMIC); // keeps the slab in use
  std::memset(first, 0, 40);
  kfree(first);
  // The first word of a free slot links it to the next free one.
  EXPECT_EQ(std::count(first + sizeof(void *), first + 40, 0x6b), 40 - sizeof(void *));
  void *again = kmalloc(40, GFP_ATOMIC);
  EXPECT_EQ(again, first);
  kfree(again);
  kfree(neighbour);
}

TEST_F(kernel_alloc, freeing_nothing_does_nothing) {
  kfree(nullptr);
  EXPECT_EQ(kernel::memory().live_objects, 0u);
}

TEST_F(kernel_alloc, wrong_frees_stop_the_kernel) {
  EXPECT_DEATH(
      {
        void *object = kmalloc(40, GFP_ATOMIC);
        kfree(object);
        kfree(object);
      },
      "kernel BUG: .*kfree");
  EXPECT_DEATH(
      {
        int on_stack = 0;
        kfree(&on_stack);
      },
      "kernel BUG: .*kfree");
  EXPECT_DEATH(
      {
        auto *object = static_cast<char *>(kmalloc(40, GFP_ATOMIC));
        kfree(object + 8);
      },
      "kernel BUG: .*kfree");
  EXPECT_DEATH(
      {
        auto *object = static_cast<char *>(kmalloc(4000, GFP_ATOMIC));
        kfree(object + 8);
      },
      "kernel BUG: .*kfree");
}

TEST_F(kernel_alloc, write_after_free_stops_the_kernel_at_the_next_allocation) {
  if (!slab_allocator)
    GTEST_SKIP() << "the sanitizer reports a write after free itself";
  if (!poisoning)
    GTEST_SKIP() << "this build does not poison freed slots, so cannot see the write";
  EXPECT_DEATH(
      {
        auto *object = static_cast<char *>(kmalloc(40, GFP_ATOMIC));
        kfree(object);
        object[39] = 0;
        (void)kmalloc(40, GFP_ATOMIC);
      },
      "kernel BUG: .*written after it was freed");
}

TEST_F(kernel_alloc, live_objects_outlast_a_boot_and_show_as_leftovers) {
  void *object = kmalloc(40, GFP_ATOMIC);
  kernel::boot();
  EXPECT_EQ(kernel::memory().live_objects, 1u);
  EXPECT_EQ(kernel::memory().allocations, 0u);
  EXPECT_NE(kernel::leftovers().find("1 live allocation (40 bytes)\n"), std::string::npos)
      << kernel::leftovers();
  kfree(object);
}

// ---------------------------------------------------------------- failures

struct failure_case {
  const char *name;
  void (*arm)();
  std::vector<std::size_t> sizes; // of the calls made after arming
  std::string outcome;            // per call: F failed, S succeeded
};

TEST_F(kernel_alloc, armed_failures_hit_exactly_their_calls) {
  const failure_case cases[] = {
      {"next 2", [] { kernel::fail_next(kernel::service::kmalloc, 2); }, {8, 8, 8, 8}, "FFSS"},
      {"next 0", [] { kernel::fail_next(kernel::service::kmalloc, 0); }, {8, 8}, "SS"},
      {"nth 3", [] { kernel::fail_nth(kernel::service::kmalloc, 3); }, {8, 8, 8, 8, 8}, "SSFSS"},
      {"nth 1 and 2",
       [] {
         kernel::fail_nth(kernel::service::kmalloc, 2);
         kernel::fail_nth(kernel::service::kmalloc, 1);
       },
       {8, 8, 8},
       "FFS"},
      {"size 40",
       [] { kernel::fail_size(kernel::service::kmalloc, 40); },
       {40, 48, 40, 0, 40},
       "FSFSF"},
      {"next 1 and size 48",
       [] {
         kernel::fail_next(kernel::service::kmalloc, 1);
         kernel::fail_size(kernel::service::kmalloc, 48);
       },
       {40, 40, 48},
       "FSF"},
      {"another service", [] { kernel::fail_next(kernel::service::alloc_skb, 5); }, {8, 8}, "SS"},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    kernel::boot();
    // Calls before arming do not count towards it.
    kfree(kmalloc(8, GFP_ATOMIC));
    c.arm();
    std::string outcome;
    for (std::size_t size : c.sizes) {
      void *object = kmalloc(size, GFP_ATOMIC);
      outcome += object ? 'S' : 'F';
      kfree(object);
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(kernel::calls(kernel::service::kmalloc), 1 + c.sizes.size());
    EXPECT_EQ(kernel::memory().allocations,
              1 + static_cast<std::size_t>(std::count(outcome.begin(), outcome.end(), 'S')));
  }
}

TEST_F(kernel_alloc, cleared_and_rebooted_faults_hit_nothing) {
  kernel::fail_next(kernel::service::kmalloc, 10);
  kernel::fail_size(kernel::service::kmalloc, 8);
  kernel::clear_faults();
  void *object = kmalloc(8, GFP_ATOMIC);
  EXPECT_NE(object, nullptr);
  kfree(object);

  kernel::fail_nth(kernel::service::kmalloc, 1);
  kernel::boot();
  EXPECT_EQ(kernel::calls(kernel::service::kmalloc), 0u);
  object = kmalloc(8, GFP_ATOMIC);
  EXPECT_NE(object, nullptr);
  kfree(object);
}

} // namespace

// ---------------------------------------------------------------- processors

namespace {

// Each processor allocates objects of mixed sizes and hands every second
// one to its neighbour, which frees it: every count is exact once they are
// done, and what a processor kept in its cache goes back when it ends.
TEST_F(kernel_alloc, objects_freed_on_another_processor_are_counted_exactly) {
  constexpr unsigned int processors = 4, per_processor = 3000;
  std::vector<std::vector<void *>> handed(processors);
  std::atomic<unsigned int> allocated{0};
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < processors; ++t)
    threads.emplace_back([&, t] {
      const kernel::processor cpu;
      std::vector<void *> kept;
      for (unsigned int i = 0; i < per_processor; ++i) {
        const std::size_t size = i % 17 == 0 ? 1500 + i : 8 + (i * 7 + t) % 300;
        void *object = kmalloc(size, GFP_ATOMIC);
        ASSERT_NE(object, nullptr);
        std::memset(object, static_cast<int>(t), size);
        (i % 2 == 0 ? kept : handed[t]).push_back(object);
      }
      for (void *object : kept)
        kfree(object);
      ++allocated;
      while (allocated != processors)
        std::this_thread::yield();
      for (void *object : handed[(t + 1) % processors])
        kfree(object);
    });
  for (std::thread &t : threads)
    t.join();
  const kernel::memory_stats after = kernel::memory();
  EXPECT_EQ(after.live_objects, 0u);
  EXPECT_EQ(after.live_bytes, 0u);
  EXPECT_EQ(after.allocations, std::uint64_t{processors} * per_processor);
  EXPECT_EQ(kernel::calls(kernel::service::kmalloc), std::uint64_t{processors} * per_processor);
}

// A failure armed on one processor hits the next call on any other.
TEST_F(kernel_alloc, armed_failure_hits_a_call_on_another_processor) {
  kernel::fail_nth(kernel::service::kmalloc, 2);
  std::string outcome;
  std::thread([&outcome] {
    const kernel::processor cpu;
    for (int i = 0; i < 3; ++i) {
      void *object = kmalloc(40, GFP_ATOMIC);
      outcome += object ? 'S' : 'F';
      kfree(object);
    }
  }).join();
  EXPECT_EQ(outcome, "SFS");
  EXPECT_EQ(kernel::calls(kernel::service::kmalloc), 3u);
  EXPECT_EQ(kernel::memory().allocations, 2u);
}

} // namespace
