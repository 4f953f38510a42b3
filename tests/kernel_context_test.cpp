// Processors, their context and the spin lock.
#include "tests/kernel_bed.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using kernel_context = kernel_test;

// The most spin locks one processor may hold at once.
constexpr unsigned int most_held_locks = 8;

TEST_F(kernel_context, spin_lock_with_bottom_halves_off_in_either_context) {
  DEFINE_SPINLOCK(lock);
  spin_lock_bh(&lock);
  EXPECT_TRUE(kernel::locked(&lock));
  EXPECT_EQ(kernel::leftovers(), "bottom halves still disabled\na spin lock is held\n");
  spin_unlock_bh(&lock);
  EXPECT_FALSE(kernel::locked(&lock));
  EXPECT_EQ(kernel::leftovers(), "");

  EXPECT_FALSE(kernel::in_bottom_half());
  {
    kernel::bottom_half packet;
    EXPECT_TRUE(kernel::in_bottom_half());
    spin_lock(&lock);
    EXPECT_TRUE(kernel::locked(&lock));
    spin_unlock(&lock);
  }
  EXPECT_FALSE(kernel::in_bottom_half());
}

TEST_F(kernel_context, lock_misuse_stops_the_kernel) {
  static DEFINE_SPINLOCK(lock);
  EXPECT_DEATH(
      {
        spin_lock_bh(&lock);
        spin_lock_bh(&lock);
      },
      "kernel BUG: spin lock .* taken twice");
  EXPECT_DEATH(
      {
        kernel::bottom_half packet;
        spin_lock(&lock);
        spin_lock(&lock);
      },
      "kernel BUG: spin lock .* taken twice");
  EXPECT_DEATH(spin_lock(&lock), "kernel BUG: .*process context with bottom halves enabled");
  EXPECT_DEATH(spin_unlock(&lock), "kernel BUG: .*released while not held");
  EXPECT_DEATH(local_bh_enable(), "kernel BUG: local_bh_enable");
  EXPECT_DEATH(
      {
        kernel::bottom_half packet;
        spin_lock(&lock);
      },
      "kernel BUG: bottom half left with a spin lock held");
  EXPECT_DEATH(
      {
        local_bh_disable();
        kernel::bottom_half packet;
      },
      "kernel BUG: bottom half entered while process context has bottom halves disabled");
}

// The context word keeps the bottom halves, the disabling count and the
// locks held apart: nested bottom halves with locks taken and released out
// of order leave every count as it was found.
TEST_F(kernel_context, nested_bottom_halves_and_locks_released_out_of_order) {
  static DEFINE_SPINLOCK(first);
  static DEFINE_SPINLOCK(second);
  static DEFINE_SPINLOCK(third);
  {
    kernel::bottom_half outer;
    spin_lock(&first);
    {
      kernel::bottom_half inner;
      local_bh_disable();
      spin_lock(&second);
      spin_unlock(&second);
      local_bh_enable();
    }
    EXPECT_TRUE(kernel::in_bottom_half());
    spin_unlock(&first);
  }
  EXPECT_FALSE(kernel::in_bottom_half());
  spin_lock_bh(&first);
  spin_lock(&second);
  spin_lock(&third);
  spin_unlock(&second); // taken before the last one
  EXPECT_FALSE(kernel::locked(&second));
  EXPECT_EQ(kernel::leftovers(), "bottom halves still disabled\n2 spin locks are held\n");
  spin_unlock(&first);
  spin_unlock_bh(&third);
  EXPECT_EQ(kernel::leftovers(), "");
  EXPECT_FALSE(kernel::locked(&first) || kernel::locked(&third));
}

TEST_F(kernel_context, too_many_locks_and_threads_that_are_no_processor_stop_the_kernel) {
  static spinlock_t locks[most_held_locks + 1] = {};
  EXPECT_DEATH(
      {
        kernel::bottom_half packet;
        for (spinlock_t &lock : locks)
          spin_lock(&lock);
      },
      "kernel BUG: more than 8 spin locks held by one processor");
  static DEFINE_SPINLOCK(lock);
  EXPECT_DEATH(std::thread([] { spin_lock(&lock); }).join(),
               "kernel BUG: module code run on a thread that is no processor");
  EXPECT_DEATH(std::thread([] { spin_unlock(&lock); }).join(),
               "kernel BUG: module code run on a thread that is no processor");
  EXPECT_DEATH(
      {
        kernel::bottom_half packet;
        spin_lock(&lock);
        spin_unlock(&locks[0]);
      },
      "kernel BUG: spin lock .* released while not held");
}

} // namespace

// ---------------------------------------------------------------- processors

namespace {

TEST_F(kernel_context, processors_take_the_lowest_free_number) {
  EXPECT_EQ(kernel::this_processor(), 0u); // the thread that booted
  std::atomic<int> step{0};
  std::vector<unsigned int> numbers(3, ~0u);
  auto at = [&step](int n) {
    while (step != n)
      std::this_thread::yield();
  };
  std::thread first([&] {
    const kernel::processor cpu;
    numbers[0] = cpu.number();
    step = 1;
    at(2);
  });
  at(1);
  std::thread second([&] {
    const kernel::processor cpu;
    numbers[1] = cpu.number();
  });
  second.join();
  step = 2;
  first.join();
  std::thread third([&] {
    const kernel::processor cpu;
    numbers[2] = kernel::this_processor();
  });
  third.join();
  EXPECT_EQ(numbers, (std::vector<unsigned int>{1, 2, 1}));
  std::thread none([&] { numbers[0] = kernel::this_processor(); });
  none.join();
  EXPECT_EQ(numbers[0], ~0u);
}

// Each processor adds to a plain counter under the lock, in process context
// with bottom halves off and in a bottom half, so that no add is lost.
TEST_F(kernel_context, spin_lock_keeps_every_other_processor_out) {
  static DEFINE_SPINLOCK(lock);
  constexpr unsigned int processors = 4, rounds = 20000;
  unsigned long counter = 0;
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < processors; ++t)
    threads.emplace_back([&counter, t] {
      const kernel::processor cpu;
      for (unsigned int i = 0; i < rounds; ++i) {
        if ((i + t) % 2 == 0) {
          spin_lock_bh(&lock);
          ++counter;
          spin_unlock_bh(&lock);
        } else {
          kernel::bottom_half packet;
          spin_lock(&lock);
          ++counter;
          spin_unlock(&lock);
        }
      }
    });
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(counter, processors * rounds);
  EXPECT_FALSE(kernel::locked(&lock));
}

TEST_F(kernel_context, misuse_between_processors_stops_the_kernel) {
  static DEFINE_SPINLOCK(lock);
  EXPECT_DEATH(
      {
        std::atomic<bool> taken{false};
        std::thread other([&taken] {
          const kernel::processor cpu;
          spin_lock_bh(&lock);
          taken = true;
          for (;;)
            std::this_thread::yield();
        });
        while (!taken)
          std::this_thread::yield();
        spin_unlock(&lock);
      },
      "kernel BUG: spin lock .* released by processor 0, which does not hold it");
  EXPECT_DEATH(std::thread([] { local_bh_disable(); }).join(),
               "kernel BUG: module code run on a thread that is no processor");
  EXPECT_DEATH(std::thread([] {
                 const kernel::processor cpu;
                 local_bh_disable();
               }).join(),
               "kernel BUG: processor 1 ends .*with bottom halves disabled");
}

} // namespace
