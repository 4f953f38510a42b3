// The bound on a bridge's full readings of the bucket: a random delay
// before each, and a token bucket over them, on a clock the test steps.
#include "bridge/full_read_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using fleet::full_read_gate;
using fleet::full_read_limits;
using namespace std::chrono_literals;
using time_point = full_read_gate::clock::time_point;

const time_point t0 = time_point{} + 1000h;

// Starts every full reading as soon as it is due; the times they started.
std::vector<std::chrono::milliseconds> starts(full_read_gate &gate, int readings) {
  std::vector<std::chrono::milliseconds> at;
  time_point now = t0;
  for (int i = 0; i < readings; ++i) {
    now = std::max(now, gate.due(now));
    EXPECT_LE(gate.due(now), now);
    gate.start(now);
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - t0));
  }
  return at;
}

TEST(fleet_full_reads, the_delay_falls_within_its_bound_is_drawn_once_per_need_and_spreads) {
  const full_read_limits limits{.max_delay = 5000ms, .burst = 1000, .refill = 1ms};
  std::set<std::int64_t> delays;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    full_read_gate gate(limits, seed);
    time_point due = gate.due(t0);
    ASSERT_GE(due, t0);
    ASSERT_LE(due, t0 + 5000ms);
    // Asked again while waiting, it keeps its time.
    EXPECT_EQ(gate.due(t0 + 1ms), std::max(due, t0 + 1ms));
    delays.insert(std::chrono::duration_cast<std::chrono::milliseconds>(due - t0).count());
  }
  // A fleet's bridges spread over the whole delay, not bunched.
  EXPECT_GT(delays.size(), 150U);
  EXPECT_LT(*delays.begin(), 500);
  EXPECT_GT(*delays.rbegin(), 4500);
}

TEST(fleet_full_reads, each_need_after_a_start_draws_a_delay_of_its_own) {
  full_read_gate gate({.max_delay = 5000ms, .burst = 1000, .refill = 1ms}, 7);
  std::set<std::chrono::nanoseconds> delays;
  time_point now = t0;
  for (int i = 0; i < 20; ++i) {
    time_point due = gate.due(now);
    delays.insert(due - now);
    gate.start(due);
    now = due + 1s;
  }
  EXPECT_GT(delays.size(), 15U);
}

TEST(fleet_full_reads, without_a_delay_the_burst_goes_at_once_then_one_each_refill) {
  full_read_gate gate({.max_delay = 0ms, .burst = 3, .refill = 10s}, 1);
  EXPECT_EQ(starts(gate, 6),
            (std::vector<std::chrono::milliseconds>{0ms, 0ms, 0ms, 10s, 20s, 30s}));
}

TEST(fleet_full_reads, tokens_grow_back_while_idle_up_to_the_burst) {
  full_read_gate gate({.max_delay = 0ms, .burst = 3, .refill = 10s}, 1);
  for (int i = 0; i < 3; ++i)
    gate.start(t0);
  EXPECT_EQ(gate.tokens(t0), 0);
  EXPECT_EQ(gate.due(t0 + 5s), t0 + 10s); // half a token grown, half to wait
  EXPECT_EQ(gate.tokens(t0 + 25s), 2);
  EXPECT_EQ(gate.tokens(t0 + 1h), 3); // no more than the burst, however long
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gate.due(t0 + 1h), t0 + 1h);
    gate.start(t0 + 1h);
  }
  EXPECT_EQ(gate.due(t0 + 1h), t0 + 1h + 10s);
}

// The later of the two waits holds: the delay when a token is there, the
// token's time when the delay passed before it.
TEST(fleet_full_reads, a_reading_waits_for_both_its_delay_and_a_token) {
  full_read_gate gate({.max_delay = 2000ms, .burst = 1, .refill = 60s}, 3);
  time_point first = gate.due(t0);
  EXPECT_LE(first, t0 + 2s);
  gate.start(first);
  time_point second = gate.due(first);
  EXPECT_EQ(second, first + 60s);
  gate.start(second);
  // After a long idle the token is there: only the delay is left.
  time_point later = second + 10min;
  time_point third = gate.due(later);
  EXPECT_GE(third, later);
  EXPECT_LE(third, later + 2s);
}

} // namespace
