// The module driver: every timer due on the way runs at its own tick (what
// it did is told there, as the replay's tests show); a notification datagram that ends in
// part of a record is told as an error and counted, its whole records
// still told.
#include "frontend/module_driver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct heard_all final : module_observer {
  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    told.push_back("control " + std::to_string(tick) + " " + std::to_string(records.size()));
  }
  void notification(std::uint64_t tick, std::span<const record> records) override {
    told.push_back("notification " + std::to_string(tick) + " " + std::to_string(records.size()));
  }
  void kernel_log(std::uint64_t tick, std::string_view line) override {
    told.push_back("log " + std::to_string(tick) + " " + std::string(line));
  }
  void partial_record(std::uint64_t tick, std::string_view message) override {
    told.push_back("partial " + std::to_string(tick) + " " + std::string(message));
  }
  std::vector<std::string> told;
};

TEST(frontend_driver_test, each_due_timer_runs_at_its_own_tick_on_the_way) {
  heard_all heard;
  module_driver module(session_options{}, heard);
  std::vector<std::uint64_t> ran;
  // 100,000 ticks cross the wrap of the jiffies, 300 s after the start.
  module.advance_to(100'000, [&ran](std::uint64_t due) { ran.push_back(due); });
  EXPECT_EQ(module.now(), 100'000u);
  // The sweep's timer, every 10 s, stopped time at each of its expiries.
  ASSERT_EQ(ran.size(), 100u);
  for (std::size_t i = 0; i < ran.size(); ++i)
    EXPECT_EQ(ran[i], 1000 * (i + 1));
  EXPECT_TRUE(heard.told.empty());
  EXPECT_EQ(module.shut_down(), "");
}

TEST(frontend_driver_test, a_partial_record_is_told_as_an_error_and_counted) {
  heard_all heard;
  module_driver module(session_options{}, heard);
  record whole{};
  whole.op = VESKORIN_OP_DEL;
  std::vector<std::uint8_t> bytes = encode_native(std::span(&whole, 1));
  bytes.resize(bytes.size() + 5, 0);
  module.deliver(7, bytes);
  EXPECT_EQ(heard.told, (std::vector<std::string>{
                            "notification 7 1",
                            "partial 7 a notification of 25 bytes ends in 5 bytes of a partial "
                            "record"}));
  EXPECT_EQ(module.partial_records(), 1u);
  EXPECT_EQ(module.shut_down(), "");
}

} // namespace
