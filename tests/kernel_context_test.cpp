// Processors, their context and the spin lock.
#include "tests/kernel_bed.hpp"

#include <string>

namespace {

using kernel_context = kernel_test;

TEST_F(kernel_context, spin_lock_with_bottom_halves_off_in_either_context) {
  DEFINE_SPINLOCK(lock);
  spin_lock_bh(&lock);
  EXPECT_TRUE(host::locked(&lock));
  EXPECT_EQ(host::leftovers(), "bottom halves still disabled\na spin lock is held\n");
  spin_unlock_bh(&lock);
  EXPECT_FALSE(host::locked(&lock));
  EXPECT_EQ(host::leftovers(), "");

  EXPECT_FALSE(host::in_bottom_half());
  {
    host::bottom_half packet;
    EXPECT_TRUE(host::in_bottom_half());
    spin_lock(&lock);
    EXPECT_TRUE(host::locked(&lock));
    spin_unlock(&lock);
  }
  EXPECT_FALSE(host::in_bottom_half());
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
        host::bottom_half packet;
        spin_lock(&lock);
        spin_lock(&lock);
      },
      "kernel BUG: spin lock .* taken twice");
  EXPECT_DEATH(spin_lock(&lock), "kernel BUG: .*process context with bottom halves enabled");
  EXPECT_DEATH(spin_unlock(&lock), "kernel BUG: .*released while not held");
  EXPECT_DEATH(local_bh_enable(), "kernel BUG: local_bh_enable");
  EXPECT_DEATH(
      {
        host::bottom_half packet;
        spin_lock(&lock);
      },
      "kernel BUG: bottom half left with a spin lock held");
  EXPECT_DEATH(
      {
        local_bh_disable();
        host::bottom_half packet;
      },
      "kernel BUG: bottom half entered while process context has bottom halves disabled");
}

} // namespace
