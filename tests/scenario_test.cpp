// One run through real rules: a static block list filled by the control
// input, a rule that learns the sources talking to a server, and a rule
// that lets learned sources in everywhere. Packets from several sources
// over time, checked verdict by verdict; notifications checked datagram by
// datagram at their exact ticks; the tick counter wraps halfway; the run
// ends by unloading with a record still pending.
//
//   INPUT (policy DROP)
//   0  -m veskorin --src-id 5                          -j DROP
//   1  -d 192.168.1.1/32  -j VESKORIN --id 9 --dir src --timeout 30
//   2  -m veskorin --src-id 9                          -j ACCEPT
#include "lists/expiry.hpp"
#include "module/load.hpp"
#include "tests/fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using testbed::addr;
using testbed::entry_view;
using testbed::record;

constexpr u32 ADD = VESKORIN_OP_ADD;
constexpr u32 DEL = VESKORIN_OP_DEL;
constexpr u32 TIMEOUT = 30 * HZ;
// The counter wraps between the sweeps at 3000 and 4000 ticks after loading.
constexpr u32 WRAP_AFTER = 3020;

constexpr u32 SERVER = addr(192, 168, 1, 1);
constexpr u32 OTHER = addr(192, 168, 1, 2);
constexpr u32 A = addr(10, 0, 0, 1);
constexpr u32 B = addr(10, 0, 0, 2);
constexpr u32 C = addr(10, 0, 0, 3);
constexpr u32 D = addr(10, 0, 0, 4);
constexpr u32 BLOCKED = addr(10, 5, 0, 9); // inside 10.5.0.0/24
constexpr std::uint64_t PACKET_BYTES = 20;

kernel::rule_extension match_src(u32 id) {
  const veskorin_match_info info{id, 0, 0, 0, 0};
  kernel::rule_extension ext{"veskorin", std::vector<std::uint8_t>(sizeof(info))};
  std::memcpy(ext.data.data(), &info, sizeof(info));
  return ext;
}

kernel::rule_extension learn_src(u32 id, u32 seconds) {
  const veskorin_target_info info{id, 0, seconds, 0};
  kernel::rule_extension ext{"VESKORIN", std::vector<std::uint8_t>(sizeof(info))};
  std::memcpy(ext.data.data(), &info, sizeof(info));
  return ext;
}

class scenario : public testbed::module_test {
protected:
  // Loading is the case's first step.
  void SetUp() override { kernel::boot({.start_jiffies = 0u - WRAP_AFTER}); }
  void TearDown() override {
    sock_.reset();
    testbed::module_test::TearDown();
  }

  // Advances to `t` ticks after loading.
  void at(u32 t) { kernel::advance_to(t0_ + t); }

  // Nothing arrives before tick t; at t exactly this one datagram.
  void expect_datagram_at(u32 t, const std::vector<record> &records) {
    at(t - 1);
    EXPECT_TRUE(received(*sock_).empty()) << "before tick " << t;
    at(t);
    EXPECT_EQ(received(*sock_), std::vector<std::vector<record>>{records}) << "at tick " << t;
  }

  // The ADD record for `a` learned at tick t after loading.
  [[nodiscard]] record added(u32 a, u32 t) const {
    return {ADD, 9, a, a, (t0_ + t + TIMEOUT) / HZ};
  }
  [[nodiscard]] entry_view dynamic(u32 a, u32 renewed) const {
    return {a, a, 1, t0_ + renewed + TIMEOUT, true};
  }

  void expect_verdict(u32 src, u32 dst, unsigned int verdict) {
    EXPECT_EQ(send_packet(src, dst), verdict)
        << std::hex << src << " -> " << dst << std::dec << " at " << jiffies - t0_;
  }

  std::unique_ptr<kernel::user_socket> sock_;
  u32 t0_ = 0;
};

constexpr entry_view fixed(u32 low, u32 high) {
  return {low, high, 0, 0, false};
}

TEST_F(scenario, block_learn_expire_and_unload) {
  // A listener from before loading does not hold the module.
  sock_ = listener();
  ASSERT_EQ(kernel::load(&__this_module), 0);
  loaded_ = true;
  t0_ = jiffies;

  kernel::rule_spec block;
  block.matches.push_back(match_src(5));
  block.verdict = "DROP";
  kernel::rule_spec learn;
  learn.ip.dst = SERVER;
  learn.ip.dst_mask = 0xffffffff;
  learn.target = learn_src(9, 30);
  kernel::rule_spec admit;
  admit.matches.push_back(match_src(9));
  admit.verdict = "ACCEPT";
  for (const kernel::rule_spec *r : {&block, &learn, &admit})
    ASSERT_EQ(kernel::append_rule(kernel::filter_table, kernel::input_chain, *r), 0);
  ASSERT_EQ(kernel::set_policy(kernel::filter_table, kernel::input_chain, NF_DROP), 0);
  ASSERT_EQ(testbed::list_ids(), (std::vector<u32>{9, 5}));

  // Tick 0: the block list gets its range.
  control({{ADD, 5, addr(10, 5, 0, 0), addr(10, 5, 0, 255), 0}});
  EXPECT_EQ(testbed::find_list(5)->refcnt, 2u);

  at(10); // blocked before it could be learned
  expect_verdict(BLOCKED, SERVER, NF_DROP);
  at(20); // not talking to the server: not learned, not admitted
  expect_verdict(A, OTHER, NF_DROP);
  at(30); // learned and admitted
  expect_verdict(A, SERVER, NF_ACCEPT);
  at(40); // admitted everywhere now
  expect_verdict(A, OTHER, NF_ACCEPT);
  at(50);
  expect_verdict(B, SERVER, NF_ACCEPT);
  EXPECT_EQ(testbed::entries(9), (std::vector<entry_view>{dynamic(A, 30), dynamic(B, 50)}));
  EXPECT_EQ(testbed::find_list(9)->refcnt, 4u); // two rules, two entries

  // Both ADD records in the buffer that A's started.
  expect_datagram_at(130, {added(A, 30), added(B, 50)});

  at(1500); // a renewal: later expiry, to the queue's tail, no record
  expect_verdict(A, SERVER, NF_ACCEPT);
  EXPECT_EQ(testbed::queue(), (std::vector<std::pair<u32, u32>>{{9, B}, {9, A}}));

  // The sweep at 3000 sees B's expiry (after the wrap) as still ahead; the
  // one at 4000 takes B and leaves A, which comes later in the queue.
  at(3999);
  EXPECT_EQ(testbed::entries(9), (std::vector<entry_view>{dynamic(A, 1500), dynamic(B, 50)}));
  expect_datagram_at(4100, {{DEL, 9, B, B, 0}});
  EXPECT_EQ(testbed::entries(9), (std::vector<entry_view>{dynamic(A, 1500)}));

  at(4200); // B is no longer admitted
  expect_verdict(B, OTHER, NF_DROP);

  at(4300); // a control ADD makes A static: it outlives its expiry at 4500
  control({{ADD, 9, A, A, 0}});
  EXPECT_EQ(testbed::entries(9), (std::vector<entry_view>{fixed(A, A)}));
  EXPECT_EQ(testbed::find_list(9)->refcnt, 3u);
  EXPECT_TRUE(testbed::queue().empty());
  at(5100);
  EXPECT_TRUE(received(*sock_).empty());
  expect_verdict(A, OTHER, NF_ACCEPT);

  at(5200); // blocked through the control input, then let go
  control({{ADD, 5, C, C, 0}});
  at(5210);
  expect_verdict(C, SERVER, NF_DROP);
  at(5300);
  control({{DEL, 5, C, C, 0}});
  at(5310);
  expect_verdict(C, SERVER, NF_ACCEPT);
  expect_datagram_at(5410, {added(C, 5310)});

  at(5500); // D's ADD record is still pending when the module goes
  expect_verdict(D, SERVER, NF_ACCEPT);
  EXPECT_EQ(testbed::entries(9),
            (std::vector<entry_view>{fixed(A, A), dynamic(C, 5310), dynamic(D, 5500)}));
  EXPECT_EQ(testbed::entries(5),
            (std::vector<entry_view>{fixed(addr(10, 5, 0, 0), addr(10, 5, 0, 255))}));

  const std::vector<std::uint64_t> packets = {2, 5, 7};
  for (std::size_t i = 0; i < packets.size(); i++) {
    const kernel::counters c = kernel::rule_counters(kernel::filter_table, kernel::input_chain, i);
    EXPECT_EQ(c.packets, packets[i]) << "rule " << i;
    EXPECT_EQ(c.bytes, packets[i] * PACKET_BYTES) << "rule " << i;
  }
  EXPECT_EQ(kernel::policy_counters(kernel::filter_table, kernel::input_chain).packets, 2u);
  EXPECT_TRUE(kernel::log().empty());

  // Unloading waits for the rules; the lists outlive them until then.
  at(5550);
  EXPECT_EQ(kernel::unload(&__this_module), -16);
  ASSERT_EQ(kernel::flush(kernel::filter_table), 0);
  EXPECT_EQ(testbed::find_list(5)->refcnt, 1u);
  EXPECT_EQ(testbed::find_list(9)->refcnt, 3u);
  ASSERT_EQ(kernel::unload(&__this_module), 0);
  loaded_ = false;
  EXPECT_TRUE(testbed::list_ids().empty());

  at(5550 + 2 * VESKORIN_SWEEP_TICKS);
  EXPECT_TRUE(received(*sock_).empty());
  sock_.reset();
}

} // namespace
