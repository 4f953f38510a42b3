// The control input: datagrams of ADD and DEL records and the lists they
// leave behind, the log lines of each failure, records meeting dynamic
// entries that the target made, and senders without CAP_NET_ADMIN.
#include "lists/expiry.hpp"
#include "tests/fixture.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using testbed::addr;
using testbed::entry_view;
using testbed::record;

constexpr u32 ADD = VESKORIN_OP_ADD;
constexpr u32 DEL = VESKORIN_OP_DEL;
constexpr kernel_cap_t NET_ADMIN = 1u << CAP_NET_ADMIN;

// 10.1.2.0 … 10.1.2.255, the range the cases put into their lists.
constexpr u32 LOW = addr(10, 1, 2, 0);
constexpr u32 HIGH = addr(10, 1, 2, 255);
constexpr u32 HOST = addr(10, 1, 2, 5); // inside the range
constexpr u32 SERVER = addr(192, 168, 1, 1);

constexpr record add(u32 id, u32 low, u32 high, u32 expiry = 0) {
  return {ADD, id, low, high, expiry};
}
constexpr record del(u32 id, u32 low, u32 high) {
  return {DEL, id, low, high, 0};
}
constexpr entry_view fixed(u32 low, u32 high) {
  return {low, high, 0, 0, false};
}

const std::string CANNOT_GET = "veskorin: handle message cannot get veskorin with id ";
const std::string LOOKUP_FAILED = "veskorin: lookup_exact failed\n";
const std::string NO_MEM = "veskorin: no mem for new entry\n";
const std::string PUT_FAILED = "veskorin: put_in_list failed\n";

// A registered list as the cases compare it.
struct list_state {
  u32 id;
  u32 refcnt;
  std::vector<entry_view> entries;
  bool operator==(const list_state &) const = default;
};

std::ostream &operator<<(std::ostream &out, const list_state &l) {
  out << "{list " << l.id << " refcnt " << l.refcnt;
  for (const entry_view &e : l.entries)
    out << " " << e;
  return out << "}";
}

// Every registered list, newest first.
std::vector<list_state> lists() {
  std::vector<list_state> out;
  for (u32 id : testbed::list_ids())
    out.push_back({id, testbed::find_list(id)->refcnt, testbed::entries(id)});
  return out;
}

using bytes = std::vector<std::uint8_t>;

bytes first_bytes(const std::vector<record> &records, std::size_t n) {
  bytes all = testbed::datagram_of(records);
  all.resize(n);
  return all;
}

// ---------------------------------------------------------------- datagrams and lists

struct control_case {
  const char *name;
  std::vector<bytes> datagrams; // sent in this order
  std::vector<list_state> lists;
  std::vector<std::string> log;
};

std::ostream &operator<<(std::ostream &out, const control_case &c) {
  return out << c.name;
}

bytes dgram(const std::vector<record> &records) {
  return testbed::datagram_of(records);
}

const std::vector<control_case> control_cases = {
    {"new_list", {dgram({add(7, LOW, HIGH)})}, {{7, 1, {fixed(LOW, HIGH)}}}, {}},
    {"repeated_add_changes_nothing",
     {dgram({add(7, LOW, HIGH)}), dgram({add(7, LOW, HIGH)})},
     {{7, 1, {fixed(LOW, HIGH)}}},
     {}},
    {"expiry_word_is_not_read",
     {dgram({add(7, LOW, HIGH, 12345)})},
     {{7, 1, {fixed(LOW, HIGH)}}},
     {}},
    // Same start, another end: a second entry; nothing is merged.
    {"nested_range_is_a_second_entry",
     {dgram({add(7, LOW, HIGH), add(7, LOW, addr(10, 1, 2, 127))})},
     {{7, 2, {fixed(LOW, addr(10, 1, 2, 127)), fixed(LOW, HIGH)}}},
     {}},
    {"inexact_del",
     {dgram({add(7, LOW, HIGH)}), dgram({del(7, LOW, addr(10, 1, 2, 254))})},
     {{7, 1, {fixed(LOW, HIGH)}}},
     {LOOKUP_FAILED}},
    {"del_of_only_entry_frees_list",
     {dgram({add(7, LOW, HIGH)}), dgram({del(7, LOW, HIGH)})},
     {},
     {}},
    {"del_of_unknown_id_leaves_no_list", {dgram({del(8, LOW, HIGH)})}, {}, {LOOKUP_FAILED}},
    {"op_5_on_unknown_id_leaves_no_list", {dgram({{5, 8, LOW, HIGH, 0}})}, {}, {}},
    {"op_5_on_a_list_changes_nothing",
     {dgram({add(7, LOW, HIGH), {5, 7, LOW, HIGH, 0}, {0xffffffff, 7, LOW, HIGH, 0}})},
     {{7, 1, {fixed(LOW, HIGH)}}},
     {}},
    {"add_then_del_in_one_datagram", {dgram({add(7, LOW, HIGH), del(7, LOW, HIGH)})}, {}, {}},
    {"failed_record_does_not_stop_the_next",
     {dgram({del(7, HOST, HOST), add(7, LOW, HIGH)})},
     {{7, 1, {fixed(LOW, HIGH)}}},
     {LOOKUP_FAILED}},
    {"low_above_high_is_stored_as_given",
     {dgram({add(7, HIGH, LOW)})},
     {{7, 1, {fixed(HIGH, LOW)}}},
     {}},
    {"del_of_low_above_high", {dgram({add(7, HIGH, LOW)}), dgram({del(7, HIGH, LOW)})}, {}, {}},
    {"id_0_is_an_ordinary_list", {dgram({add(0, LOW, HIGH)})}, {{0, 1, {fixed(LOW, HIGH)}}}, {}},
    {"id_0_del", {dgram({add(0, LOW, HIGH), del(0, LOW, HIGH)})}, {}, {}},
    {"19_bytes_are_no_record", {first_bytes({add(7, LOW, HIGH)}, 19)}, {}, {}},
    // The last 5 bytes begin a third ADD, which is not carried out.
    {"45_bytes_are_two_records",
     {first_bytes({add(7, LOW, HIGH), add(8, HOST, HOST), add(9, LOW, HIGH)}, 45)},
     {{8, 1, {fixed(HOST, HOST)}}, {7, 1, {fixed(LOW, HIGH)}}},
     {}},
};

class control_datagrams : public testbed::module_test,
                          public ::testing::WithParamInterface<control_case> {};

TEST_P(control_datagrams, leave_these_lists_and_log_lines) {
  for (const bytes &d : GetParam().datagrams)
    control_bytes(d, NET_ADMIN);
  EXPECT_EQ(lists(), GetParam().lists);
  EXPECT_EQ(kernel::log(), GetParam().log);
  EXPECT_TRUE(testbed::queue().empty());
}

INSTANTIATE_TEST_SUITE_P(cases, control_datagrams, ::testing::ValuesIn(control_cases),
                         [](const auto &info) { return std::string(info.param.name); });

using control_test = testbed::module_test;

// The freed list is gone from the registry and from memory; the next ADD
// allocates a new one.
TEST_F(control_test, del_of_only_entry_then_add_creates_a_new_list) {
  control({add(7, LOW, HIGH)});
  control({del(7, LOW, HIGH)});
  EXPECT_TRUE(testbed::list_ids().empty());
  EXPECT_EQ(kernel::memory().live_objects, 0u);

  const auto before = kernel::memory().allocations;
  control({add(7, HOST, HOST)});
  EXPECT_EQ(kernel::memory().allocations - before, 2u); // list and entry
  EXPECT_EQ(lists(), (std::vector<list_state>{{7, 1, {fixed(HOST, HOST)}}}));
}

// A range stored with low above high holds no address, not even its ends.
TEST_F(control_test, low_above_high_holds_no_address) {
  control({add(7, addr(10, 1, 2, 9), addr(10, 1, 2, 1))});
  ASSERT_EQ(add_match_rule(7, 0, 0, "DROP"), 0);
  for (u32 last : {1u, 5u, 9u})
    EXPECT_EQ(send_packet(addr(10, 1, 2, last), SERVER), NF_ACCEPT) << last;
  EXPECT_EQ(kernel::rule_counters(kernel::filter_table, kernel::input_chain, 0).packets, 0u);
}

TEST_F(control_test, unprivileged_sender_changes_nothing) {
  // Carried out, these would create a list and log a failed lookup.
  const bytes d = dgram({add(7, LOW, HIGH), del(8, LOW, HIGH)});
  for (kernel_cap_t caps : {kernel_cap_t{0}, ~NET_ADMIN}) {
    control_bytes(d, caps);
    EXPECT_TRUE(testbed::list_ids().empty()) << caps;
    EXPECT_TRUE(kernel::log().empty()) << caps;
  }
  EXPECT_EQ(kernel::memory().live_objects, 0u);
}

// ---------------------------------------------------------------- no memory

struct memory_case {
  const char *name;
  std::vector<record> before;   // sent before the failure is armed
  unsigned int failing_kmalloc; // counted from the datagram on
  std::vector<record> datagram;
  std::vector<list_state> lists;
  std::vector<std::string> log;
};

std::ostream &operator<<(std::ostream &out, const memory_case &c) {
  return out << c.name;
}

const std::vector<memory_case> memory_cases = {
    // Allocations: list 1, its entry, list 2 (fails), list 3, its entry.
    {"second_of_three_lists",
     {},
     3,
     {add(1, LOW, HIGH), add(2, LOW, HIGH), add(3, LOW, HIGH)},
     {{3, 1, {fixed(LOW, HIGH)}}, {1, 1, {fixed(LOW, HIGH)}}},
     {CANNOT_GET + "2\n"}},
    {"id_printed_unsigned",
     {},
     1,
     {add(4294967295u, LOW, HIGH)},
     {},
     {CANNOT_GET + "4294967295\n"}},
    {"id_2_to_the_31_printed_unsigned",
     {},
     1,
     {del(2147483648u, LOW, HIGH)},
     {},
     {CANNOT_GET + "2147483648\n"}},
    // No list, so no lookup: only the list's line.
    {"del_without_list", {}, 1, {del(9, LOW, HIGH)}, {}, {CANNOT_GET + "9\n"}},
    // The new list is freed again when the transient reference goes.
    {"entry_of_new_list", {}, 2, {add(7, LOW, HIGH)}, {}, {NO_MEM, PUT_FAILED}},
    {"entry_of_existing_list",
     {add(7, LOW, HIGH)},
     1,
     {add(7, HOST, HOST)},
     {{7, 1, {fixed(LOW, HIGH)}}},
     {NO_MEM, PUT_FAILED}},
};

class control_out_of_memory : public testbed::module_test,
                              public ::testing::WithParamInterface<memory_case> {};

TEST_P(control_out_of_memory, skips_the_record_and_logs) {
  if (!GetParam().before.empty())
    control(GetParam().before);
  kernel::fail_nth(kernel::service::kmalloc, GetParam().failing_kmalloc);
  control(GetParam().datagram);
  EXPECT_EQ(lists(), GetParam().lists);
  EXPECT_EQ(kernel::log(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(cases, control_out_of_memory, ::testing::ValuesIn(memory_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- dynamic entries

// List 7 fed by a target rule with timeout 30 s; HOST has sent one packet,
// and the listener has received its ADD record.
class control_dynamic : public testbed::module_test {
protected:
  void SetUp() override {
    testbed::module_test::SetUp();
    if (HasFatalFailure())
      return;
    sock_ = listener();
    ASSERT_EQ(add_target_rule(7, 0, 30), 0);
    learned_at_ = jiffies;
    send_packet(HOST, SERVER);
    kernel::advance(100);
    ASSERT_EQ(received(*sock_).size(), 1u);
  }
  void TearDown() override {
    sock_.reset();
    testbed::module_test::TearDown();
  }

  [[nodiscard]] entry_view learned() const { return {HOST, HOST, 1, learned_at_ + 30 * HZ, true}; }

  std::unique_ptr<kernel::user_socket> sock_;
  u32 learned_at_ = 0;
};

TEST_F(control_dynamic, add_of_its_address_makes_it_static_for_good) {
  control({add(7, HOST, HOST)});
  const std::vector<list_state> expected = {{7, 2, {fixed(HOST, HOST)}}}; // rule and entry
  EXPECT_EQ(lists(), expected);
  EXPECT_TRUE(testbed::queue().empty());

  // Well past its timeout and several sweeps; the target leaves it alone.
  kernel::advance(10 * VESKORIN_SWEEP_TICKS);
  send_packet(HOST, SERVER);
  kernel::advance(VESKORIN_SWEEP_TICKS);
  EXPECT_EQ(lists(), expected);
  EXPECT_TRUE(testbed::queue().empty());
  EXPECT_TRUE(received(*sock_).empty());
  EXPECT_TRUE(kernel::log().empty());
}

TEST_F(control_dynamic, add_of_range_around_it_is_a_second_entry) {
  control({add(7, LOW, HIGH)});
  EXPECT_EQ(lists(), (std::vector<list_state>{{7, 3, {fixed(LOW, HIGH), learned()}}}));
  EXPECT_EQ(testbed::queue(), (std::vector<std::pair<u32, u32>>{{7, HOST}}));
  EXPECT_TRUE(received(*sock_).empty());
}

TEST_F(control_dynamic, del_removes_it_at_once_and_sends_nothing) {
  control({del(7, HOST, HOST)});
  EXPECT_EQ(lists(), (std::vector<list_state>{{7, 1, {}}}));
  EXPECT_TRUE(testbed::queue().empty());

  // Past the time the sweep would have removed and announced it.
  kernel::advance(30 * HZ + 2 * VESKORIN_SWEEP_TICKS);
  EXPECT_TRUE(received(*sock_).empty());
  EXPECT_TRUE(kernel::log().empty());
}

} // namespace
