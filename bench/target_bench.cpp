// The target "VESKORIN" on a list of 1e5 entries, called as the filter calls
// it, in bottom-half context.
//
// target/new/<structure>: a packet from an address the list does not hold:
// search, descent, allocation, insertion, ADD record, queueing.
// target/renew/<structure>: a packet from an address the target learned
// before: search, unlink from the expiry queue, append.
// The peer is what one would build from std:: parts: a std::set of ranges
// searched by upper_bound, a std::list as the expiry queue, a vector of
// records sent every 51.
#include "bench/region_memory.hpp"
#include "bench/support.hpp"

#include "notify/record.hpp"
#include "xt/target.hpp"

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>

namespace bench {
namespace {

constexpr std::size_t existing = 100000;
constexpr std::size_t batch = 8192; // packets per iteration, a power of two
constexpr u32 target_list = 400;
constexpr u32 timeout_seconds = 60;

struct target_data {
  std::vector<u32> existing_addr; // static entries already in the list
  std::vector<u32> new_addr;      // sources the list does not hold
  std::vector<std::unique_ptr<kernel::packet>> packets;
  veskorin *list = nullptr;
  const void *info = nullptr; // the installed rule's target data
};

// A target rule in a chain of its own, and the list filled; built once.
target_data &data() {
  static target_data *d = [] {
    auto *t = new target_data;
    t->existing_addr = distinct_addresses(existing, 0x7a4);
    t->new_addr = distinct_addresses(batch, 0x7a5, t->existing_addr);
    for (const u32 a : t->new_addr)
      t->packets.push_back(std::make_unique<kernel::packet>(kernel::ipv4_packet(a, 0x0a000001)));
    t->list = new_list(target_list);
    {
      locked hold;
      for (const u32 a : t->existing_addr)
        (void)put_in_list(t->list, a, a);
    }
    veskorin_target_info info{target_list, 0, timeout_seconds, 0};
    kernel::rule_extension ext{"VESKORIN", std::vector<std::uint8_t>(sizeof info)};
    std::memcpy(ext.data.data(), &info, sizeof info);
    kernel::rule_spec rule;
    rule.target = std::move(ext);
    if (kernel::new_chain(kernel::filter_table, "bench_target") != 0 ||
        kernel::append_rule(kernel::filter_table, "bench_target", rule) != 0) {
      std::fprintf(stderr, "the target rule was refused\n");
      std::exit(1);
    }
    t->info = kernel::target_data(kernel::filter_table, "bench_target", 0);
    return t;
  }();
  return *d;
}

void hit(target_data &t, std::size_t i) {
  (void)veskorin_target(t.packets[i]->skb(), nullptr, nullptr, 1, nullptr, t.info);
}

// Takes the learned entries out again.
void forget(target_data &t) {
  locked hold;
  for (const u32 a : t.new_addr)
    if (interval *node = veskorin_lookup_exact(t.list, a, a))
      veskorin_remove(veskorin_entry_of(node));
}

verdict learned(const target_data &t) {
  locked hold;
  if (t.list->refcnt != 1 + 1 + existing + batch)
    return {"target: the list does not count every learned entry"};
  for (const u32 a : t.new_addr) {
    const interval *node = veskorin_lookup(t.list, a);
    if (!node || !veskorin_entry_of(const_cast<interval *>(node))->dynamic)
      return {"target: a learned address is not a dynamic entry"};
  }
  return {};
}

void target_new_veskorin(benchmark::State &state) {
  target_data &t = data();
  for (auto _ : state) {
    {
      kernel::bottom_half bh;
      for (std::size_t i = 0; i < batch; ++i)
        hit(t, i);
    }
    state.PauseTiming();
    const verdict v = learned(t);
    forget(t);
    state.ResumeTiming();
    if (failed(state, v))
      break;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(batch));
}

void target_renew_veskorin(benchmark::State &state) {
  target_data &t = data();
  {
    kernel::bottom_half bh;
    for (std::size_t i = 0; i < batch; ++i)
      hit(t, i);
  }
  if (!failed(state, learned(t))) {
    kernel::bottom_half bh;
    std::size_t i = 0;
    for (auto _ : state)
      hit(t, i++ & (batch - 1));
  }
  forget(t);
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------- peer

struct peer_entry {
  bool dynamic = false;
  u32 expires = 0;
  region_list<std::pair<u32, u32>>::iterator queued;
  bool in_queue = false;
};

struct peer {
  // On the same kind of pages as the module's entries.
  region_map<std::pair<u32, u32>, peer_entry> entries;
  region_list<std::pair<u32, u32>> queue;
  region_vector<veskorin_msg> pending;

  peer_entry *lookup(u32 a) {
    auto it = entries.upper_bound({a, ~u32{0}});
    if (it == entries.begin() || (--it)->first.second < a)
      return nullptr;
    return &it->second;
  }
  void renew(peer_entry &e, std::pair<u32, u32> key, u32 timeout) {
    if (!e.dynamic)
      return;
    if (e.in_queue)
      queue.erase(e.queued);
    e.expires = jiffies + timeout;
    e.queued = queue.insert(queue.end(), key);
    e.in_queue = true;
  }
  void packet(const sk_buff *skb, u32 timeout) {
    u32 a;
    std::memcpy(&a, skb_network_header(skb) + 12, 4);
    a = ntohl(a);
    if (peer_entry *e = lookup(a)) {
      renew(*e, {a, a}, timeout);
      return;
    }
    auto [it, fresh] = entries.try_emplace({a, a});
    it->second.dynamic = true;
    if (pending.size() == 51)
      pending.clear();
    pending.push_back(veskorin_msg_build(VESKORIN_OP_ADD, target_list, a, a, 0));
    renew(it->second, it->first, timeout);
  }
};

peer &peer_data() {
  static peer *p = [] {
    auto *q = new peer;
    for (const u32 a : data().existing_addr)
      q->entries.try_emplace({a, a});
    return q;
  }();
  return *p;
}

void forget_peer(peer &p, const target_data &t) {
  for (const u32 a : t.new_addr) {
    auto it = p.entries.find({a, a});
    if (it->second.in_queue)
      p.queue.erase(it->second.queued);
    p.entries.erase(it);
  }
}

void target_new_peer(benchmark::State &state) {
  target_data &t = data();
  peer &p = peer_data();
  const u32 timeout = timeout_seconds * HZ;
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i)
      p.packet(t.packets[i]->skb(), timeout);
    state.PauseTiming();
    const bool ok = p.entries.size() == existing + batch;
    forget_peer(p, t);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("target: the peer did not learn every address");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(batch));
}

void target_renew_peer(benchmark::State &state) {
  target_data &t = data();
  peer &p = peer_data();
  const u32 timeout = timeout_seconds * HZ;
  for (std::size_t i = 0; i < batch; ++i)
    p.packet(t.packets[i]->skb(), timeout);
  std::size_t i = 0;
  for (auto _ : state)
    p.packet(t.packets[i++ & (batch - 1)]->skb(), timeout);
  forget_peer(p, t);
  state.SetItemsProcessed(state.iterations());
}

} // namespace

void register_target_benchmarks() {
  benchmark::RegisterBenchmark("target/new/veskorin", target_new_veskorin);
  benchmark::RegisterBenchmark("target/new/std_map_list", target_new_peer);
  benchmark::RegisterBenchmark("target/renew/veskorin", target_renew_veskorin);
  benchmark::RegisterBenchmark("target/renew/std_map_list", target_renew_peer);
}

verdict check_target() {
  target_data &t = data();
  {
    kernel::bottom_half bh;
    for (std::size_t i = 0; i < batch; ++i)
      hit(t, i);
  }
  const verdict v = learned(t);
  forget(t);
  return v;
}

} // namespace bench
