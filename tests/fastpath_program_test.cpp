// The fast path's program in the kernel, loaded (the verifier checks it)
// but attached nowhere: every table the compiler makes, run on frames by
// the kernel's test run, decides as the table's own evaluation says, marks
// what it accepts, counts what it decides and nothing else. Skipped with
// the kernel's reason where it refuses the program (no privilege, no BPF).
#include "fastpath/loader.hpp"
#include "fastpath/ranges.hpp"

#include "tests/fixture.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testbed::ten;

std::map<std::uint32_t, std::vector<fp_range>> *current_lists = nullptr;

int list_contains(std::uint32_t id, std::uint32_t addr) {
  const auto found = current_lists->find(id);
  if (found == current_lists->end())
    return -1;
  return fastpath::elements_contain(found->second, addr) ? 1 : 0;
}

// The learned addresses the program was given, as (list, address).
std::set<std::pair<std::uint32_t, std::uint32_t>> *current_learned = nullptr;

int learned_contains(std::uint32_t id, std::uint32_t addr) {
  return current_learned->contains({id, addr}) ? 1 : 0;
}

} // namespace

#define FP_LIST_CONTAINS(id, addr) list_contains(id, addr)
#define FP_RENEW(table, id, addr) learned_contains(id, addr)
#include "fastpath/evaluate.h"

namespace {

constexpr std::uint32_t mark = 0x40000000;

rule_set parsed(const std::string &text) {
  std::istringstream in(text);
  diagnostics errors;
  rule_set rules = parse_rules("rules", in, errors);
  EXPECT_EQ(errors, diagnostics{});
  return rules;
}

// An Ethernet frame of an IPv4 packet with these addresses (host order).
std::vector<std::uint8_t> frame(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol) {
  std::vector<std::uint8_t> f(14, 0);
  f[12] = 0x08; // IPv4
  const std::vector<std::uint8_t> ip = kernel::ipv4_packet(src, dst, protocol, 26);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

const char *const rule_sets[] = {
    "*filter\n"
    ":INPUT DROP [0:0]\n"
    ":seen - [0:0]\n"
    "-A INPUT -s 10.0.0.8/29 -p tcp -j DROP\n"
    "-A INPUT -m veskorin --src-id 1 ! --dst-id 2 -j ACCEPT\n"
    "-A INPUT -p udp -j seen\n"
    "-A INPUT -p icmp -j ACCEPT\n"
    "-A seen -m veskorin --dst-id 4 -j RETURN\n"
    "-A seen -j ACCEPT\n"
    "COMMIT\n",
    "*filter\n"
    "-A INPUT -m veskorin --src-id 3 -j DROP\n"
    "-A INPUT -p udp -j VESKORIN --id 7 --dir src --timeout 60\n"
    "-A INPUT -m veskorin --src-id 7 -j DROP\n"
    "COMMIT\n",
    // List 8 learns destinations; 10.0.0.0 to 10.0.0.7 are learned.
    "*filter\n"
    "-A INPUT -p udp -j VESKORIN --id 8 --dir dst --timeout 30\n"
    "-A INPUT -m veskorin --src-id 3 -j DROP\n"
    "-A INPUT -p udp -j ACCEPT\n"
    "COMMIT\n",
    // List 5 is never given to the program: its test is handed on.
    "*filter\n"
    "-A INPUT -p tcp -m veskorin --src-id 5 -j DROP\n"
    "-A INPUT -j DROP\n"
    "COMMIT\n",
};

class fast_path_program : public testing::Test {
protected:
  void SetUp() override {
    try {
      program_ = std::make_unique<fastpath::program>();
    } catch (const std::runtime_error &refused) {
      GTEST_SKIP() << refused.what();
    }
  }

  std::unique_ptr<fastpath::program> program_;
};

TEST_F(fast_path_program, decides_every_compiled_table_as_the_table_says) {
  std::map<std::uint32_t, std::vector<fp_range>> lists;
  const std::map<std::uint32_t, std::vector<entry_snapshot>> entries = {
      {1, {{ten(2), ten(5), false, {}}, {ten(4), ten(9), false, {}}}},
      {2, {{ten(0), ten(3), false, {}}}},
      {3, {{ten(12), ten(12), false, {}}}},
      {4, {{ten(6), ten(14), false, {}}}},
  };
  for (const auto &[id, e] : entries) {
    const std::vector<fp_range> merged = fastpath::merge_ranges(e);
    program_->set_list(id, merged);
    lists[id] = fastpath::list_elements(merged);
  }
  current_lists = &lists;
  std::set<std::pair<std::uint32_t, std::uint32_t>> learned;
  std::vector<fp_learned_key> keys;
  for (std::uint32_t n = 0; n < 8; ++n) {
    keys.push_back({8, ten(n)});
    learned.insert({8, ten(n)});
  }
  std::string refused;
  ASSERT_EQ(program_->learn(keys, refused), keys.size()) << refused;
  current_learned = &learned;
  std::mt19937 random(2027);
  for (const char *text : rule_sets) {
    SCOPED_TRACE(text);
    fastpath::compiled_table out = fastpath::compile(parsed(text), kernel::input_chain, mark);
    out.table.tick_length = 10'000'000;
    program_->set_table(out);
    std::vector<kernel::counters> want(out.counters.size());
    std::size_t decided = 0;
    for (int n = 0; n < 300; ++n) {
      const fp_packet p{ten(random() % 16), ten(random() % 16),
                        static_cast<__u8>(std::array{1, 6, 17}[random() % 3])};
      SCOPED_TRACE(testing::Message()
                   << (p.src & 0xff) << " > " << (p.dst & 0xff) << " protocol " << int(p.protocol));
      const fp_result model = fp_evaluate(&out.table, &p);
      const fastpath::program::trial got = program_->run(frame(p.src, p.dst, p.protocol), mark);
      EXPECT_EQ(got.dropped, model.action == FP_DROP);
      EXPECT_EQ(got.mark, model.action == FP_ACCEPT ? mark : 0u) << "the mark says accepted";
      if (model.action == FP_QUEUE)
        continue;
      ++decided;
      for (std::uint32_t i = 0; i < out.table.count; ++i)
        if ((model.path >> i & 1) != 0) {
          ++want[out.table.entries[i].counter].packets;
          want[out.table.entries[i].counter].bytes += 46;
        }
      if (model.policy != 0) {
        ++want[out.table.policy_counter].packets;
        want[out.table.policy_counter].bytes += 46;
      }
    }
    const std::vector<kernel::counters> got = program_->counters();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t slot = 0; slot < want.size(); ++slot) {
      EXPECT_EQ(got[slot].packets, want[slot].packets) << "slot " << slot;
      EXPECT_EQ(got[slot].bytes, want[slot].bytes) << "slot " << slot;
    }
    EXPECT_GT(decided, 0u);
  }
  current_lists = nullptr;
  current_learned = nullptr;
}

// A learned address renewed in the kernel keeps the tick of its last
// packet, 1 + ticks since the table's origin, and gives it up when taken
// out; an address not put in is handed on and renews nothing.
TEST_F(fast_path_program, renews_a_learned_address_in_place_and_gives_the_renewal_up_once) {
  fastpath::compiled_table out = fastpath::compile(
      parsed("*filter\n-A INPUT -j VESKORIN --id 8 --dir src --timeout 30\n-A INPUT -j DROP\n"
             "COMMIT\n"),
      kernel::input_chain, mark);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const auto origin = static_cast<std::uint64_t>(now.tv_sec - 5) * 1'000'000'000u;
  out.table.tick_origin = origin;
  out.table.tick_length = 10'000'000;
  program_->set_table(out);
  const fp_learned_key key{8, ten(1)};
  std::string refused;
  ASSERT_EQ(program_->learn(std::span(&key, 1), refused), 1u) << refused;
  EXPECT_TRUE(program_->renewals().empty()) << "no packet yet";
  EXPECT_TRUE(program_->run(frame(ten(1), ten(2), 17), 0).dropped);
  EXPECT_FALSE(program_->run(frame(ten(2), ten(2), 17), 0).dropped) << "not learned: handed on";
  const auto renewals = program_->renewals();
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].first.list, 8u);
  EXPECT_EQ(renewals[0].first.addr, ten(1));
  timespec after{};
  clock_gettime(CLOCK_MONOTONIC, &after);
  const std::uint64_t ticks_before = (static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) - origin) /
                                     10'000'000;
  const std::uint64_t ticks_after = (static_cast<std::uint64_t>(after.tv_sec) * 1'000'000'000u +
                                     static_cast<std::uint64_t>(after.tv_nsec) - origin) /
                                    10'000'000;
  EXPECT_GE(renewals[0].second, ticks_before + 1);
  EXPECT_LE(renewals[0].second, ticks_after + 1);
  EXPECT_EQ(program_->forget({8, ten(1)}), renewals[0].second);
  EXPECT_EQ(program_->forget({8, ten(1)}), 0u) << "taken out once";
  EXPECT_FALSE(program_->run(frame(ten(1), ten(2), 17), 0).dropped) << "taken out: handed on";
}

TEST_F(fast_path_program, hands_on_what_it_cannot_read) {
  program_->set_table(
      fastpath::compile(parsed("*filter\n-A INPUT -j DROP\nCOMMIT\n"), kernel::input_chain, mark));
  EXPECT_TRUE(program_->run(frame(ten(1), ten(2), 17), 0).dropped);
  std::vector<std::uint8_t> arp = frame(ten(1), ten(2), 17);
  arp[13] = 0x06;
  std::vector<std::uint8_t> short_header = frame(ten(1), ten(2), 17);
  short_header[14] = 0x44; // header length 16
  // The kernel's test run refuses frames too short for an IPv4 header or
  // shorter than their total length says, so only these two are tried.
  for (const auto &f : {arp, short_header}) {
    const fastpath::program::trial got = program_->run(f, mark);
    EXPECT_FALSE(got.dropped);
    EXPECT_EQ(got.mark, 0u) << "a mark it did not give is taken away";
  }
}

TEST_F(fast_path_program, a_list_replaced_whole_is_searched_whole) {
  program_->set_table(
      fastpath::compile(parsed("*filter\n-A INPUT -m veskorin --src-id 9 -j DROP\nCOMMIT\n"),
                        kernel::input_chain, mark));
  // 10^5 ranges of two addresses each, every fourth address.
  std::vector<fp_range> merged;
  for (std::uint32_t i = 0; i < 100'000; ++i)
    merged.push_back({ten(0) + 4 * i, ten(0) + 4 * i + 1});
  program_->set_list(9, merged);
  for (std::uint32_t i : {0u, 1u, 2u, 3u, 199'997u, 399'996u, 399'997u, 399'998u, 400'000u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(program_->run(frame(ten(0) + i, ten(1), 17), 0).dropped, i % 4 < 2 && i < 400'000);
  }
  program_->set_list(9, {});
  EXPECT_FALSE(program_->run(frame(ten(0), ten(1), 17), 0).dropped);
  program_->drop_list(9);
  EXPECT_EQ(program_->run(frame(ten(0), ten(1), 17), mark).mark, 0u) << "handed on";
}

} // namespace
