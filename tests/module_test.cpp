// Loading and unloading: each refusal at load undone in full, no allocation
// at load, and unloading with records pending, with lists that hold entries,
// right after loading, and while a rule or a socket holds the module.
#include "lists/expiry.hpp"
#include "module/load.hpp"
#include "tests/fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testbed::addr;
using testbed::record;

constexpr u32 ADD = VESKORIN_OP_ADD;
constexpr u32 DEL = VESKORIN_OP_DEL;
constexpr u32 SERVER = addr(192, 168, 1, 1);

// Boots a fresh kernel and leaves loading to the case; the checks after the
// case are those of the shared fixture.
class module_load : public testbed::module_test {
protected:
  void SetUp() override { kernel::boot(); }

  void load() {
    ASSERT_EQ(kernel::load(&__this_module), 0);
    loaded_ = true;
  }
  void unload() {
    ASSERT_EQ(kernel::unload(&__this_module), 0);
    loaded_ = false;
  }
};

// ---------------------------------------------------------------- refusals at load

struct refusal {
  const char *name;
  std::function<void()> arrange; // makes the kernel refuse one step
  std::function<void()> release; // gives back what arrange holds
  // Calls each step saw, the arrangement's own included.
  std::uint64_t target_calls, match_calls, socket_calls;
};

std::ostream &operator<<(std::ostream &out, const refusal &r) {
  return out << r.name;
}

sock *held_socket;

const std::vector<refusal> refusals = {
    {"target", [] { kernel::fail_next(kernel::service::xt_register_target, 1); }, [] {}, 1, 0, 0},
    {"match", [] { kernel::fail_next(kernel::service::xt_register_match, 1); }, [] {}, 1, 1, 0},
    {"socket", [] { kernel::fail_next(kernel::service::netlink_kernel_create, 1); }, [] {}, 1, 1,
     1},
    {"protocol_already_held",
     [] {
       held_socket =
           netlink_kernel_create(&init_net, VESKORIN_NETLINK, 0, nullptr, nullptr, nullptr);
     },
     [] { sock_release(held_socket->sk_socket); }, 1, 1, 2},
};

class load_refused : public module_load, public ::testing::WithParamInterface<refusal> {};

TEST_P(load_refused, returns_einval_and_leaves_nothing) {
  const refusal &r = GetParam();
  r.arrange();
  EXPECT_EQ(kernel::load(&__this_module), -EINVAL);
  r.release();

  EXPECT_FALSE(kernel::loaded(&__this_module));
  EXPECT_EQ(kernel::calls(kernel::service::xt_register_target), r.target_calls);
  EXPECT_EQ(kernel::calls(kernel::service::xt_register_match), r.match_calls);
  EXPECT_EQ(kernel::calls(kernel::service::netlink_kernel_create), r.socket_calls);
  EXPECT_EQ(kernel::pending_timers(), 0u);
  EXPECT_EQ(kernel::leftovers(), "");
  EXPECT_TRUE(kernel::log().empty());
  // Neither extension is there for a rule to use.
  EXPECT_EQ(add_match_rule(0, 0), -kernel::error::noent);
  EXPECT_EQ(add_target_rule(9, 0, 30), -kernel::error::noent);

  // Nothing of the failed load stands in the way of the next one.
  kernel::clear_faults();
  load();
  control({{ADD, 7, addr(10, 1, 2, 0), addr(10, 1, 2, 255), 0}});
  EXPECT_EQ(testbed::list_ids(), std::vector<u32>{7});
}

INSTANTIATE_TEST_SUITE_P(steps, load_refused, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(module_load, allocates_nothing) {
  kernel::fail_next(kernel::service::kmalloc, 1000);
  kernel::fail_next(kernel::service::alloc_skb, 1000);
  load();
  EXPECT_EQ(kernel::calls(kernel::service::kmalloc), 0u);
  EXPECT_EQ(kernel::calls(kernel::service::alloc_skb), 0u);
  EXPECT_EQ(kernel::memory().live_objects, 0u);
}

// ---------------------------------------------------------------- unloading

// The sweep's timer is the only one armed, for 1000 ticks after loading,
// and unloading deletes it before it ever runs.
TEST_F(module_load, unload_right_after_loading) {
  const u32 loaded_at = jiffies;
  load();
  EXPECT_EQ(kernel::pending_timers(), 1u);
  EXPECT_EQ(kernel::next_timer(), loaded_at + VESKORIN_SWEEP_TICKS);
  unload();
  EXPECT_EQ(jiffies, loaded_at);
  EXPECT_EQ(kernel::pending_timers(), 0u);
  kernel::advance(2 * VESKORIN_SWEEP_TICKS);
  EXPECT_EQ(kernel::pending_timers(), 0u);
}

// The listener is opened before loading, so that it does not hold the
// module and stays to watch what unloading sends.
TEST_F(module_load, unload_drops_pending_records_unsent) {
  auto sock = listener();
  load();
  ASSERT_EQ(add_target_rule(9, 0, 30), 0);
  for (u32 last : {1u, 2u, 3u})
    send_packet(addr(10, 0, 0, last), SERVER);
  kernel::advance(50);
  EXPECT_EQ(kernel::pending_timers(), 2u); // sweep and flush

  ASSERT_EQ(kernel::flush(kernel::filter_table), 0);
  unload();
  EXPECT_EQ(kernel::pending_timers(), 0u);
  kernel::advance(2 * VESKORIN_SWEEP_TICKS);
  EXPECT_TRUE(received(*sock).empty());
  EXPECT_EQ(kernel::memory().live_objects, 0u);
}

TEST_F(module_load, unload_frees_every_list_without_del_records) {
  auto sock = listener();
  load();
  const u32 t0 = jiffies;
  control({{ADD, 1, addr(10, 1, 0, 0), addr(10, 1, 255, 255), 0},
           {ADD, 1, addr(10, 1, 2, 0), addr(10, 1, 2, 255), 0},
           {ADD, 1, addr(10, 1, 2, 7), addr(10, 1, 2, 7), 0},
           {ADD, 2, addr(10, 2, 0, 0), addr(10, 2, 0, 0), 0}});
  ASSERT_EQ(add_target_rule(6, 0, 1), 0);  // expires before the first sweep
  ASSERT_EQ(add_target_rule(9, 0, 30), 0); // still queued at unloading
  ASSERT_EQ(add_target_rule(8, 0, 0), 0);  // never expires
  for (u32 last : {1u, 2u, 3u})
    send_packet(addr(10, 0, 0, last), SERVER);
  ASSERT_EQ(kernel::flush(kernel::filter_table), 0);

  // The first sweep takes list 6's entries; list 6 stays, unreferenced.
  kernel::advance_to(t0 + VESKORIN_SWEEP_TICKS + 100);
  const auto got = received(*sock);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 9u); // three ADD records for each of lists 6, 9, 8
  EXPECT_EQ(got[1], (std::vector<record>{{DEL, 6, addr(10, 0, 0, 1), addr(10, 0, 0, 1), 0},
                                         {DEL, 6, addr(10, 0, 0, 2), addr(10, 0, 0, 2), 0},
                                         {DEL, 6, addr(10, 0, 0, 3), addr(10, 0, 0, 3), 0}}));
  ASSERT_NE(testbed::find_list(6), nullptr);
  EXPECT_EQ(testbed::find_list(6)->refcnt, 0u);
  EXPECT_EQ(testbed::list_ids(), (std::vector<u32>{8, 9, 6, 2, 1}));
  EXPECT_EQ(testbed::queue().size(), 3u);

  unload();
  EXPECT_TRUE(testbed::list_ids().empty());
  EXPECT_TRUE(testbed::queue().empty());
  EXPECT_EQ(kernel::memory().live_objects, 0u);
  kernel::advance(4 * VESKORIN_SWEEP_TICKS);
  EXPECT_TRUE(received(*sock).empty());
  EXPECT_TRUE(kernel::log().empty());
}

// A second load after an unload starts afresh: no lists, only the sweep
// armed, and notifications flow again.
TEST_F(module_load, loads_again_after_unload) {
  load();
  control({{ADD, 1, addr(10, 1, 0, 0), addr(10, 1, 0, 0), 0}});
  ASSERT_EQ(add_target_rule(9, 0, 30), 0);
  send_packet(addr(10, 0, 0, 1), SERVER);
  ASSERT_EQ(kernel::flush(kernel::filter_table), 0);
  unload();

  load();
  EXPECT_TRUE(testbed::list_ids().empty());
  EXPECT_EQ(kernel::pending_timers(), 1u);
  auto sock = listener();
  ASSERT_EQ(add_target_rule(9, 0, 30), 0);
  const u32 sent_at = jiffies;
  send_packet(addr(10, 0, 0, 1), SERVER);
  kernel::advance(100);
  const record added{ADD, 9, addr(10, 0, 0, 1), addr(10, 0, 0, 1), (sent_at + 30 * HZ) / HZ};
  EXPECT_EQ(received(*sock), (std::vector<std::vector<record>>{{added}}));
}

// ---------------------------------------------------------------- what holds the module

struct holder {
  const char *name;
  bool match; // a match rule, otherwise a target rule
  u32 list_id;
};

std::ostream &operator<<(std::ostream &out, const holder &h) {
  return out << h.name;
}

class unload_refused : public testbed::module_test, public ::testing::WithParamInterface<holder> {};

TEST_P(unload_refused, while_a_rule_uses_the_module) {
  const holder &h = GetParam();
  ASSERT_EQ(h.match ? add_match_rule(h.list_id, 0) : add_target_rule(h.list_id, 0, 30), 0);
  EXPECT_EQ(kernel::unload(&__this_module), -kernel::error::busy);
  EXPECT_TRUE(kernel::loaded(&__this_module));
  EXPECT_EQ(testbed::list_ids(), std::vector<u32>{h.list_id});
  EXPECT_EQ(kernel::pending_timers(), 1u);

  ASSERT_EQ(kernel::delete_rule(kernel::filter_table, kernel::input_chain, 0), 0);
  EXPECT_EQ(kernel::unload(&__this_module), 0);
  loaded_ = false;
}

INSTANTIATE_TEST_SUITE_P(rules, unload_refused,
                         ::testing::Values(holder{"match", true, 5}, holder{"target", false, 9}),
                         [](const auto &info) { return std::string(info.param.name); });

using module_unload = testbed::module_test;

TEST_F(module_unload, refused_while_a_socket_of_the_protocol_is_open) {
  auto sock = std::make_unique<kernel::user_socket>(VESKORIN_NETLINK, 0);
  EXPECT_EQ(kernel::unload(&__this_module), -kernel::error::busy);
  EXPECT_TRUE(kernel::loaded(&__this_module));
  // The control input still serves it.
  control({{ADD, 7, addr(10, 1, 2, 0), addr(10, 1, 2, 255), 0}});
  EXPECT_EQ(testbed::list_ids(), std::vector<u32>{7});

  sock.reset();
  EXPECT_EQ(kernel::unload(&__this_module), 0);
  loaded_ = false;
}

} // namespace
