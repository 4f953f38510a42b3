// What `monitor` adds to an ADD record: when its entry expires, also past
// the wrap of the kernel's tick counter.
#include "tools/list_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

TEST(monitor_text_test, an_add_says_when_its_entry_expires_also_past_the_ticks_wrap) {
  using namespace std::chrono;
  const system_clock::time_point now = sys_days{year{2026} / 12 / 24} + hours{16};
  auto add = [](u32 expiry) {
    return record{.op = VESKORIN_OP_ADD, .id = 1, .low = 1, .high = 1, .expiry = expiry};
  };
  struct expiry_case {
    record r;
    std::optional<u32> jiffies;
    const char *said;
  };
  const expiry_case cases[] = {
      {add(42949434), 4294937496u, " (expires 2026-12-24T16:00:59Z, in 59.04 s)"},
      // Set 60.56 s before the counter wraps to 5872: the word is 58.
      {add(58), 0xffffff00u, " (expires 2026-12-24T16:01:00Z, in 60.56 s)"},
      {add(42949434), 4294943500u,
       " (expired 2026-12-24T15:59:59Z, 1.00 s ago, awaiting the sweep)"},
      {add(0), 5u, " (no expiry)"},
      {add(42949434), std::nullopt, ""},
      {record{.op = VESKORIN_OP_DEL, .id = 1, .low = 1, .high = 1, .expiry = 0}, 5u, ""},
  };
  for (const expiry_case &c : cases)
    EXPECT_EQ(expiry_text(c.r, c.jiffies, now), c.said);
}

} // namespace
