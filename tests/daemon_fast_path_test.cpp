// The daemon with its fast path on and off: the same plan of packets,
// control datagrams, expiry and a reload gives the same verdicts, the same
// rule and policy counters, the same lists and the same records. The
// kernel-side program is stood in for by its table's own evaluation
// (fastpath/evaluate.h), which the program's test holds the kernel to.
#include "daemon_bed.hpp"

#include "fastpath/cache.hpp"
#include "fastpath/ranges.hpp"
#include "frontend/list_snapshot.hpp"
#include "frontend/records.hpp"
#include "tests/fastpath_learned_model.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <variant>

namespace {

class model_maps;
model_maps *deciding = nullptr;
int model_contains(std::uint32_t id, std::uint32_t addr);
int model_renew(const fp_table *table, std::uint32_t id, std::uint32_t addr);

} // namespace

#define FP_LIST_CONTAINS(id, addr) model_contains(id, addr)
#define FP_RENEW(table, id, addr) model_renew(table, id, addr)
#include "fastpath/evaluate.h"

namespace {

using daemon_bed::bed;
using daemon_bed::packet_input;
using veskorind::verdict;

// The program's maps, and the program's decision over them.
class model_maps final : public fastpath::maps {
public:
  void set_table(const fastpath::compiled_table &t) override {
    table = t.table;
    counts.assign(t.counters.size(), {});
  }
  void set_list(std::uint32_t id, const std::vector<fp_range> &merged) override {
    lists[id] = fastpath::list_elements(merged);
  }
  void drop_list(std::uint32_t id) override { lists.erase(id); }
  [[nodiscard]] std::vector<kernel::counters> counters() const override { return counts; }
  std::size_t learn(std::span<const fp_learned_key> keys, std::string &refused) override {
    return learned.learn(keys, refused);
  }
  std::uint64_t forget(const fp_learned_key &key) override { return learned.forget(key); }
  [[nodiscard]] std::vector<std::pair<fp_learned_key, std::uint64_t>> renewals() const override {
    return learned.renewals();
  }

  // The verdict when the program decides the packet, counted as it counts.
  std::optional<verdict> decide(const std::vector<std::uint8_t> &ip) {
    const fp_packet p{static_cast<__u32>(ip[12] << 24 | ip[13] << 16 | ip[14] << 8 | ip[15]),
                      static_cast<__u32>(ip[16] << 24 | ip[17] << 16 | ip[18] << 8 | ip[19]),
                      ip[9]};
    deciding = this;
    const fp_result r = fp_evaluate(&table, &p);
    deciding = nullptr;
    if (r.action == FP_QUEUE)
      return std::nullopt;
    const std::uint64_t length = ip[2] << 8 | ip[3];
    for (std::uint32_t i = 0; i < table.count; ++i)
      if ((r.path >> i & 1) != 0)
        bump(table.entries[i].counter, length);
    if (r.policy != 0)
      bump(table.policy_counter, length);
    ++decided;
    return r.action == FP_ACCEPT ? verdict::accept : verdict::drop;
  }

  fp_table table{}; // none in place: count 0 hands everything on
  std::map<std::uint32_t, std::vector<fp_range>> lists;
  learned_model learned;
  veskorind::daemon_clock *clock = nullptr;
  std::size_t renewed = 0;
  std::vector<kernel::counters> counts;
  std::size_t decided = 0;

private:
  void bump(std::size_t slot, std::uint64_t bytes) {
    ++counts[slot].packets;
    counts[slot].bytes += bytes;
  }
};

int model_contains(std::uint32_t id, std::uint32_t addr) {
  const auto found = deciding->lists.find(id);
  if (found == deciding->lists.end())
    return -1;
  return fastpath::elements_contain(found->second, addr) ? 1 : 0;
}

// As the program renews: 1 + the tick of the table's clock.
int model_renew(const fp_table *table, std::uint32_t id, std::uint32_t addr) {
  const auto found = deciding->learned.seen.find({id, addr});
  if (found == deciding->learned.seen.end() || table->tick_length == 0)
    return 0;
  const auto now = static_cast<std::uint64_t>(deciding->clock->now_nanoseconds());
  found->second = (now - table->tick_origin) / table->tick_length + 1;
  ++deciding->renewed;
  return 1;
}

constexpr u32 net(u32 n) {
  return 0x0a000000 | n;
}

// List 2 blocks (a control list), list 1 learns UDP senders for 30 s and
// lets them in, list 3 blocks TCP through a user chain; the second set
// learns for 20 s, so that entries of both lengths meet, and lets only
// learned senders in.
constexpr const char *first_rules = "*filter\n"
                                    ":INPUT ACCEPT [0:0]\n"
                                    ":tcp - [0:0]\n"
                                    "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                                    "-A INPUT -p tcp -j tcp\n"
                                    "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 30\n"
                                    "-A INPUT -p udp -j ACCEPT\n"
                                    "-A INPUT -p icmp -s 10.0.0.16/28 -j RETURN\n"
                                    "-A INPUT -m veskorin --src-id 1 -j ACCEPT\n"
                                    "-A tcp -m veskorin --src-id 3 -j DROP\n"
                                    "-A tcp -s 10.0.0.0/29 -j RETURN\n"
                                    "-A tcp -j ACCEPT\n"
                                    "COMMIT\n";
constexpr const char *second_rules = "*filter\n"
                                     ":INPUT DROP [0:0]\n"
                                     "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                                     "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 20\n"
                                     "-A INPUT -p udp -s 10.0.0.0/28 -j ACCEPT\n"
                                     "-A INPUT -m veskorin --src-id 1 -j ACCEPT\n"
                                     "-A INPUT -p icmp -m veskorin ! --src-id 3 -j ACCEPT\n"
                                     "COMMIT\n";

struct packet_step {
  u32 src;
  u8 protocol;
};
struct control_step {
  record change;
};
struct time_step {
  std::int64_t ticks;
};
struct reload_step {};
using step = std::variant<packet_step, control_step, time_step, reload_step>;

std::vector<step> plan() {
  std::mt19937 random(2701);
  std::vector<step> steps;
  for (int n = 0; n < 1500; ++n) {
    if (n == 700)
      steps.push_back(reload_step{});
    const auto roll = random() % 100;
    if (roll < 4) {
      const u32 a = net(random() % 32);
      steps.push_back(control_step{{.op = random() % 3 == 0 ? VESKORIN_OP_DEL : VESKORIN_OP_ADD,
                                    .id = static_cast<u32>(1 + random() % 3),
                                    .low = a,
                                    .high = a + static_cast<u32>(random() % 3)}});
    } else if (roll < 8) {
      steps.push_back(time_step{static_cast<std::int64_t>(random() % 900)}); // past expiry too
    } else {
      steps.push_back(
          packet_step{net(random() % 32), static_cast<u8>(std::array{1, 6, 17}[random() % 3])});
    }
  }
  return steps;
}

// What an observer could tell of one run.
struct run_result {
  std::vector<verdict> verdicts;
  std::vector<std::tuple<unsigned, std::uint64_t, std::uint64_t>> rules;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> policies;
  std::vector<std::tuple<u32, std::vector<std::tuple<u32, u32, bool, std::optional<std::int64_t>>>>>
      lists;
  std::vector<std::tuple<u32, u32, u32>> records; // notified: op, list, address, sorted
  std::size_t decided = 0;
  std::size_t renewed = 0;
};

run_result run(bool fast) {
  bed b(first_rules);
  b.start("add 2 10.0.0.20-10.0.0.23\nadd 3 10.0.0.2\n");
  model_maps *model = nullptr;
  if (fast) {
    auto owned = std::make_unique<model_maps>();
    model = owned.get();
    model->clock = &b.clock;
    b.daemon().use_fast_path(
        std::make_unique<fastpath::cache>(std::move(owned), kernel::input_chain, 0x40000000),
        {.on = true, .interfaces = {"model"}, .mark = 0x40000000, .off_reason = ""});
  }
  run_result out;
  // One packet through the fast path, when it is on, and what it leaves
  // through the daemon.
  auto send = [&](u32 src, u8 protocol) {
    const std::vector<std::uint8_t> ip = kernel::ipv4_packet(src, net(99), protocol, 18);
    std::optional<verdict> v;
    if (model != nullptr) {
      b.daemon().catch_up(); // the loop keeps time whether packets come or not
      v = model->decide(ip);
    }
    if (!v)
      v = b.handle({packet_input{.bytes = ip}}).front();
    return *v;
  };
  for (const step &s : plan()) {
    if (const auto *p = std::get_if<packet_step>(&s)) {
      out.verdicts.push_back(send(p->src, p->protocol));
    } else if (const auto *c = std::get_if<control_step>(&s)) {
      const std::vector<std::uint8_t> datagram = encode_native(std::span(&c->change, 1));
      (void)b.daemon().send_from(b.daemon().module().controller(), datagram,
                                 std::span(&c->change, 1), true);
    } else if (const auto *t = std::get_if<time_step>(&s)) {
      b.clock.move_ticks(t->ticks);
      b.daemon().catch_up();
    } else {
      b.rewrite_rules(second_rules);
      std::optional<bool> ok;
      b.daemon().start_reload([&ok](const veskorind::reload_outcome &o) { ok = o.ok; });
      while (!ok) {
        pollfd ready{b.daemon().reload().fd(), POLLIN, 0};
        if (::poll(&ready, 1, 10'000) != 1) {
          ADD_FAILURE() << "the reload did not wake the loop";
          return out;
        }
        b.daemon().reload().handle();
        // Packets between the reload's steps, as the loop runs them.
        for (u32 n = 0; n < 6; ++n)
          out.verdicts.push_back(send(net(n * 5 % 32), std::array<u8, 3>{1, 6, 17}[n % 3]));
      }
      EXPECT_TRUE(*ok);
    }
  }
  b.daemon().collect();
  b.daemon().observe();
  const filter_summary summary = b.daemon().summary();
  for (const rule_summary &r : summary.rules)
    out.rules.emplace_back(r.line, r.counters.packets, r.counters.bytes);
  for (const policy_summary &p : summary.policies)
    out.policies.emplace_back(p.chain, p.counters.packets, p.counters.bytes);
  for (const list_snapshot &l : snapshot_lists()) {
    std::vector<std::tuple<u32, u32, bool, std::optional<std::int64_t>>> entries;
    for (const entry_snapshot &e : l.entries)
      entries.emplace_back(e.low, e.high, e.dynamic, e.ticks_left);
    out.lists.emplace_back(l.id, std::move(entries));
  }
  for (const daemon_bed::event &e : b.events.events)
    if (e.kind == "notification")
      for (const record &r : e.records)
        out.records.emplace_back(r.op, r.id, r.low);
  std::sort(out.records.begin(), out.records.end());
  out.decided = model != nullptr ? model->decided : 0;
  out.renewed = model != nullptr ? model->renewed : 0;
  EXPECT_EQ(b.daemon().stop(), "");
  return out;
}

TEST(daemon_fast_path_test, on_and_off_tell_the_same_story) {
  const run_result off = run(false);
  const run_result on = run(true);
  EXPECT_GT(on.decided, on.verdicts.size() / 4) << "the fast path decided too little to prove";
  EXPECT_LT(on.decided, on.verdicts.size()) << "learning must reach the module";
  EXPECT_GT(on.renewed, 100u) << "the fast path renewed too little to prove";
  EXPECT_EQ(on.verdicts, off.verdicts);
  EXPECT_EQ(on.rules, off.rules);
  EXPECT_EQ(on.policies, off.policies);
  EXPECT_EQ(on.lists, off.lists);
  EXPECT_EQ(on.records, off.records);
  EXPECT_FALSE(off.records.empty());
}

} // namespace
