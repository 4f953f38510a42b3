// packet/veskorin/N: a packet through the filter's INPUT chain to a rule
// "-m veskorin --src-id L -j DROP", L holding N disjoint /24 ranges.
// packet/bare_lookup/N: veskorin_lookup of the same source addresses. The
// difference is what reading the header, the bottom half, the lock and the
// traversal add. packet/match_only/N: the match called directly.
//
// All three go through the same stream of source addresses, the uniform
// queries of the containment benchmarks (query_count of them, half hits,
// half misses, in one order): a shorter cycle would let the branch
// predictor learn the bare lookup's path and not the packet's.
#include "bench/disjoint.hpp"

#include "xt/match.hpp"

#include <cstring>
#include <memory>

namespace bench {
namespace {

// One packet per query address; a power of two, so that the loops wrap by
// mask.
constexpr std::size_t packet_count = query_count;
static_assert((packet_count & (packet_count - 1)) == 0);

struct packet_data {
  const disjoint_set *set = nullptr;
  std::vector<std::unique_ptr<kernel::packet>> packets; // from the uniform addresses, in order
  verdict check;
};

packet_data &data(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<packet_data>> built;
  auto &p = built[n];
  if (p)
    return *p;
  p = std::make_unique<packet_data>();
  p->set = &disjoint(n);
  for (std::size_t i = 0; i < packet_count; ++i)
    p->packets.push_back(
        std::make_unique<kernel::packet>(kernel::ipv4_packet(p->set->uniform.addr[i], 0x0a000001)));
  return *p;
}

// Installs the rule, the only one in INPUT; a packet from an address in the
// list is dropped, any other accepted by the policy.
verdict install(const packet_data &p) {
  veskorin_match_info info{p.set->list->id, 0, 0, 0, 0};
  kernel::rule_extension ext{"veskorin", std::vector<std::uint8_t>(sizeof info)};
  std::memcpy(ext.data.data(), &info, sizeof info);
  kernel::rule_spec rule;
  rule.matches.push_back(std::move(ext));
  rule.verdict = "DROP";
  if (kernel::flush(kernel::filter_table, kernel::input_chain) != 0 ||
      kernel::append_rule(kernel::filter_table, kernel::input_chain, rule) != 0)
    return {"packet: the match rule was refused"};
  const kernel::chain_handle input = kernel::find_chain(kernel::filter_table, kernel::input_chain);
  for (std::size_t i = 0; i < packet_count; ++i) {
    const unsigned int verdict = kernel::filter_packet(input, p.packets[i]->skb());
    if (verdict != (p.set->uniform.hit[i] ? NF_DROP : NF_ACCEPT))
      return {"packet: a verdict does not follow the list"};
  }
  return {};
}

void packet_filter(benchmark::State &state) {
  packet_data &p = data(static_cast<std::size_t>(state.range(0)));
  if (failed(state, install(p)))
    return;
  const kernel::chain_handle input = kernel::find_chain(kernel::filter_table, kernel::input_chain);
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        kernel::filter_packet(input, p.packets[i++ & (packet_count - 1)]->skb()));
  (void)kernel::flush(kernel::filter_table, kernel::input_chain);
  state.SetItemsProcessed(state.iterations());
}

void packet_lookup(benchmark::State &state) {
  packet_data &p = data(static_cast<std::size_t>(state.range(0)));
  const std::vector<u32> &addr = p.set->uniform.addr;
  locked hold;
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(veskorin_lookup(p.set->list, addr[i++ & (packet_count - 1)]));
  state.SetItemsProcessed(state.iterations());
}

// The match alone, called as the traversal calls it, on the same packets:
// splits the difference between the two above into the match's share (the
// header read, the lock, the rule's list slot) and the filter's.
void packet_match(benchmark::State &state) {
  packet_data &p = data(static_cast<std::size_t>(state.range(0)));
  veskorin_match_info info{p.set->list->id, 0, 0, 0, 0};
  if (!veskorin_match_check(kernel::filter_table, nullptr, nullptr, &info, 0)) {
    state.SkipWithError("packet: the match refused its rule data");
    return;
  }
  {
    kernel::bottom_half bh;
    std::size_t i = 0;
    for (auto _ : state)
      benchmark::DoNotOptimize(veskorin_match(p.packets[i++ & (packet_count - 1)]->skb(), nullptr,
                                              nullptr, nullptr, &info, 0, 20, nullptr));
  }
  veskorin_match_destroy(nullptr, &info);
  state.SetItemsProcessed(state.iterations());
}

} // namespace

void register_packet_benchmarks() {
  for (const long n : {1000L, 100000L}) {
    benchmark::RegisterBenchmark("packet/veskorin", packet_filter)->Arg(n);
    benchmark::RegisterBenchmark("packet/match_only", packet_match)->Arg(n);
    benchmark::RegisterBenchmark("packet/bare_lookup", packet_lookup)->Arg(n);
  }
}

verdict check_packet() {
  const verdict v = install(data(1000));
  (void)kernel::flush(kernel::filter_table, kernel::input_chain);
  return v;
}

} // namespace bench
