// Notification batching: records queued in packet context go out on group 1
// as datagrams of up to 51 records, when a further record finds the buffer
// full or 100 ticks after the buffer was started. Scenarios run through the
// kernel's time and a listening process; after every step a buffer is
// pending exactly while flush_timer is.
#include "tests/fixture.hpp"

#include "notify/notify.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace {

using testbed::record;
using testbed::ten;

class notify_test : public testbed::module_test {
protected:
  // Queues `n` records as the target and the sweep do, in packet context
  // under the lock. Records are numbered on through `id`, ADD and DEL in
  // turn, so that order and loss show in what arrives.
  void queue_records(unsigned int n) {
    kernel::bottom_half bh;
    spin_lock(&veskorin_lock);
    for (unsigned int i = 0; i < n; i++, next_++) {
      const veskorin_msg msg =
          veskorin_msg_build(op_of(next_), next_, ten(next_ % 256), ten(next_ % 256), next_ * 3);
      veskorin_notify(&msg);
    }
    spin_unlock(&veskorin_lock);
  }

  static u32 op_of(u32 n) { return n % 2 ? VESKORIN_OP_DEL : VESKORIN_OP_ADD; }
  static record expected(u32 n) { return {op_of(n), n, ten(n % 256), ten(n % 256), n * 3}; }

  static void expect_invariant() {
    EXPECT_EQ(skb != nullptr, timer_pending(&flush_timer)) << "buffer and flush_timer disagree";
  }

  // Receives every datagram waiting on `sock`, checking that each is a bare
  // sequence of whole records from port 0 with no group in its source.
  static std::vector<std::vector<record>> take(kernel::user_socket &sock) {
    std::vector<std::vector<record>> out;
    while (auto d = sock.recv()) {
      EXPECT_EQ(d->data.size() % sizeof(veskorin_msg), 0u);
      EXPECT_EQ(d->src_pid, 0u);
      EXPECT_EQ(d->src_groups, 0u);
      out.push_back(testbed::decode(d->data));
    }
    return out;
  }

  u32 next_ = 0;
};

struct step {
  u32 at;                        // ticks after the scenario's start
  unsigned int records;          // queued at that tick
  std::vector<std::size_t> sent; // records in each datagram received by then
};

struct scenario {
  std::string name;
  std::vector<step> steps;
};

const std::vector<scenario> scenarios = {
    {"one record after a quiet period goes out exactly 100 ticks later",
     {{0, 1, {}}, {99, 0, {}}, {100, 0, {1}}}},
    {"records within 100 ticks share the first one's datagram",
     {{0, 1, {}}, {50, 1, {}}, {99, 1, {}}, {100, 0, {3}}}},
    {"51 records wait for the timer", {{0, 51, {}}, {99, 0, {}}, {100, 0, {51}}}},
    {"the 52nd record sends the 51 and starts a buffer with its own timer",
     {{0, 51, {}}, {30, 1, {51}}, {129, 0, {51}}, {130, 0, {51, 1}}}},
    {"a burst of 120 goes out as 51 at the 52nd, 51 at the 103rd, 18 100 ticks later",
     {{0, 40, {}}, {1, 40, {51}}, {2, 40, {51, 51}}, {101, 0, {51, 51}}, {102, 0, {51, 51, 18}}}},
    {"a record after the timer fired starts a new buffer",
     {{0, 2, {}}, {100, 0, {2}}, {150, 1, {2}}, {249, 0, {2}}, {250, 0, {2, 1}}}},
};

TEST_F(notify_test, scenarios) {
  for (const scenario &s : scenarios) {
    SCOPED_TRACE(s.name);
    auto sock = listener();
    next_ = 0;
    const u32 start = jiffies;
    std::vector<std::vector<record>> got;
    for (const step &st : s.steps) {
      SCOPED_TRACE("at " + std::to_string(st.at));
      kernel::advance_to(start + st.at);
      queue_records(st.records);
      expect_invariant();
      for (auto &d : take(*sock))
        got.push_back(std::move(d));
      std::vector<std::size_t> sizes;
      for (const auto &d : got)
        sizes.push_back(d.size());
      EXPECT_EQ(sizes, st.sent);
    }
    std::vector<record> all;
    for (const auto &d : got)
      all.insert(all.end(), d.begin(), d.end());
    std::vector<record> want;
    for (u32 n = 0; n < next_; n++)
      want.push_back(expected(n));
    EXPECT_EQ(all, want) << "every record, in the order queued";
    EXPECT_EQ(skb, nullptr);
  }
}

TEST_F(notify_test, failed_buffer_allocation_drops_the_record_and_the_next_one_starts_a_buffer) {
  auto sock = listener();
  kernel::fail_next(kernel::service::alloc_skb, 1);
  queue_records(1);
  EXPECT_EQ(skb, nullptr);
  EXPECT_FALSE(timer_pending(&flush_timer));
  EXPECT_TRUE(kernel::log().empty());

  kernel::advance(10);
  queue_records(1);
  expect_invariant();
  EXPECT_EQ(flush_timer.expires, jiffies + 100);
  kernel::advance(100);
  EXPECT_EQ(take(*sock), (std::vector<std::vector<record>>{{expected(1)}}));
}

TEST_F(notify_test, failed_allocation_after_a_full_buffer_sends_it_and_leaves_none_pending) {
  auto sock = listener();
  queue_records(51);
  kernel::fail_next(kernel::service::alloc_skb, 1);
  queue_records(1); // record 51: sends the full buffer, then is lost
  EXPECT_EQ(skb, nullptr);
  EXPECT_FALSE(timer_pending(&flush_timer));
  queue_records(1);
  expect_invariant();
  kernel::advance(100);

  std::vector<record> first;
  for (u32 n = 0; n < 51; n++)
    first.push_back(expected(n));
  EXPECT_EQ(take(*sock), (std::vector<std::vector<record>>{first, {expected(52)}}));
}

TEST_F(notify_test, without_a_listener_buffers_are_still_sent_and_freed) {
  const std::size_t live = kernel::memory().live_objects;
  const std::uint64_t buffers = kernel::calls(kernel::service::alloc_skb);
  queue_records(60);
  kernel::advance(100);
  EXPECT_EQ(kernel::calls(kernel::service::alloc_skb) - buffers, 2u);
  EXPECT_EQ(skb, nullptr);
  EXPECT_FALSE(timer_pending(&flush_timer));
  EXPECT_EQ(kernel::memory().live_objects, live);
}

TEST_F(notify_test, a_full_receive_queue_drops_datagrams_and_the_batching_goes_on) {
  auto sock = listener();
  sock->set_queue_limit(1);
  queue_records(52);    // the first 51 go out and are queued
  kernel::advance(100); // the 52nd finds the queue full
  EXPECT_EQ(sock->queued(), 1u);
  EXPECT_EQ(sock->drops(), 1u);
  EXPECT_EQ(skb, nullptr);
  EXPECT_FALSE(timer_pending(&flush_timer));

  ASSERT_EQ(take(*sock).size(), 1u);
  queue_records(1);
  expect_invariant();
  kernel::advance(100);
  EXPECT_EQ(take(*sock), (std::vector<std::vector<record>>{{expected(52)}}));
  EXPECT_EQ(sock->drops(), 1u);
}

TEST_F(notify_test, flush_timer_finding_no_buffer_does_nothing) {
  auto sock = listener();
  {
    kernel::bottom_half bh;
    flush_timer_expired(0);
  }
  EXPECT_EQ(skb, nullptr);
  EXPECT_FALSE(timer_pending(&flush_timer));
  EXPECT_EQ(sock->queued(), 0u);
}

} // namespace
