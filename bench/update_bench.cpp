// Changes to the lists, each against a std:: peer doing the same work.
//
// insert_erase/<structure>/N: N single addresses put in with put_in_list
// and taken out with veskorin_remove (through the stand-in's kmalloc and
// kfree), in two different random orders; std::set insert and erase by
// iterator.
//
// sweep/<structure>/N: one run of cleanup_timer_expired that expires N
// queued entries, each with its DEL record; std::set erase of the same N
// elements in queue order after the same expiry test, each with the same
// DEL record kept in a vector of records sent every 51, as the target's
// peer keeps its ADD records.
#include "bench/region_memory.hpp"
#include "bench/support.hpp"

#include "lists/expiry.hpp"
#include "notify/record.hpp"

#include <algorithm>
#include <random>
#include <set>

namespace bench {
namespace {

using pair_set = region_set<std::pair<u32, u32>>; // on the module's kind of pages

struct churn {
  std::vector<u32> addr;        // insertion order
  std::vector<std::size_t> out; // removal order, as indices into addr
};

churn churn_of(std::size_t n) {
  churn c;
  c.addr = distinct_addresses(n, 0xc4a7 + n);
  c.out.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    c.out[i] = i;
  std::shuffle(c.out.begin(), c.out.end(), std::mt19937_64(0x0ff + n));
  return c;
}

// One round of inserts and removals on the list; the verdict says whether
// the list held every address in between and nothing afterwards.
verdict insert_erase_round(veskorin *list, const churn &c, std::vector<veskorin_entry *> &entries,
                           bool check) {
  locked hold;
  for (std::size_t i = 0; i < c.addr.size(); ++i)
    entries[i] = put_in_list(list, c.addr[i], c.addr[i]);
  if (check) {
    if (list->refcnt != c.addr.size() + 1)
      return {"insert_erase: the list does not count every entry"};
    for (std::size_t i = 0; i < c.addr.size(); ++i)
      if (!entries[i] || veskorin_lookup(list, c.addr[i]) != &entries[i]->node)
        return {"insert_erase: an inserted address is not found"};
  }
  for (const std::size_t i : c.out)
    veskorin_remove(entries[i]);
  if (list->root || list->refcnt != 1)
    return {"insert_erase: entries are left after removing every one"};
  return {};
}

void insert_erase_veskorin(benchmark::State &state) {
  const churn c = churn_of(static_cast<std::size_t>(state.range(0)));
  std::vector<veskorin_entry *> entries(c.addr.size());
  veskorin *list = new_list(300);
  if (!failed(state, insert_erase_round(list, c, entries, true))) {
    for (auto _ : state)
      if (failed(state, insert_erase_round(list, c, entries, false)))
        break;
  }
  drop_list(list);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(2 * c.addr.size()));
}

void insert_erase_set(benchmark::State &state) {
  const churn c = churn_of(static_cast<std::size_t>(state.range(0)));
  std::vector<pair_set::iterator> where(c.addr.size());
  pair_set s;
  for (auto _ : state) {
    for (std::size_t i = 0; i < c.addr.size(); ++i)
      where[i] = s.emplace(c.addr[i], c.addr[i]).first;
    for (const std::size_t i : c.out)
      s.erase(where[i]);
  }
  if (!s.empty())
    state.SkipWithError("insert_erase: std::set is not empty afterwards");
  state.SetItemsProcessed(state.iterations() * static_cast<long>(2 * c.addr.size()));
}

// ---------------------------------------------------------------- sweep

constexpr u32 sweep_list = 301;

// Puts the addresses in as the target would leave them: dynamic, expired
// one tick ago, queued in the order given.
void queue_expired(veskorin *list, const std::vector<u32> &addr) {
  locked hold;
  for (const u32 a : addr) {
    veskorin_entry *e = put_in_list(list, a, a);
    e->dynamic = 1;
    e->expires = jiffies - 1;
    list_add_tail(&e->used, &usedentries);
  }
}

void sweep_once() {
  kernel::bottom_half bh;
  cleanup_timer_expired(0);
}

void sweep_veskorin(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<u32> addr = distinct_addresses(n, 0x5eee + n);
  veskorin *list = new_list(sweep_list);
  for (auto _ : state) {
    state.PauseTiming();
    queue_expired(list, addr);
    state.ResumeTiming();
    sweep_once();
    if (list->root || list->refcnt != 1 || !list_empty(&usedentries)) {
      state.SkipWithError("sweep: expired entries are left");
      break;
    }
  }
  drop_list(list);
  state.counters["entries"] = static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
}

void sweep_set(benchmark::State &state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<u32> addr = distinct_addresses(n, 0x5eee + n);
  struct queued {
    pair_set::iterator at;
    u32 expires;
  };
  region_vector<queued> queue; // the peer's expiry queue, on the same pages as the set
  queue.reserve(n);
  region_vector<veskorin_msg> pending;
  pair_set s;
  for (auto _ : state) {
    state.PauseTiming();
    queue.clear();
    for (const u32 a : addr)
      queue.push_back({s.emplace(a, a).first, jiffies - 1});
    state.ResumeTiming();
    const u32 now = jiffies;
    for (const queued &q : queue)
      if (static_cast<s32>(q.expires - now) < 0) {
        if (pending.size() == 51)
          pending.clear();
        pending.push_back(
            veskorin_msg_build(VESKORIN_OP_DEL, sweep_list, q.at->first, q.at->second, 0));
        s.erase(q.at);
      }
    benchmark::DoNotOptimize(pending.data());
    if (!s.empty()) {
      state.SkipWithError("sweep: std::set is not empty afterwards");
      break;
    }
  }
  state.counters["entries"] = static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
}

} // namespace

void register_update_benchmarks() {
  for (const long n : {1000L, 100000L, 1000000L}) {
    benchmark::RegisterBenchmark("insert_erase/veskorin", insert_erase_veskorin)->Arg(n);
    benchmark::RegisterBenchmark("insert_erase/std_set", insert_erase_set)->Arg(n);
  }
  for (const long n : {1000L, 100000L}) {
    benchmark::RegisterBenchmark("sweep/veskorin", sweep_veskorin)->Arg(n);
    benchmark::RegisterBenchmark("sweep/std_set", sweep_set)->Arg(n);
  }
}

verdict check_updates() {
  const churn c = churn_of(1000);
  std::vector<veskorin_entry *> entries(c.addr.size());
  veskorin *list = new_list(302);
  verdict v = insert_erase_round(list, c, entries, true);
  if (v.ok()) {
    queue_expired(list, c.addr);
    sweep_once();
    if (list->root || list->refcnt != 1 || !list_empty(&usedentries))
      v = {"sweep: expired entries are left"};
  }
  drop_list(list);
  return v;
}

} // namespace bench
