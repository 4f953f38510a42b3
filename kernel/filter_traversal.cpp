// The traversal of a chain for one packet: the IPv4 part of each rule, its
// matches, then its target or standard verdict, with jumps into user chains
// and returns from them, and the counters of rules and policies.
//
// A packet reads the rule set its table has published, without a lock,
// with its processor marked as reading from the filter's epoch of its
// start (filter_rcu.cpp). Counters count on the packet's processor.
#include "kernel/filter.hpp"

#include <array>
#include <cstring>

namespace kernel::packet_filter {

namespace {

constexpr u16 ip_offset_mask = 0x1fff;

struct packet_view {
  u32 saddr, daddr; // network byte order
  u8 protocol;
  int offset;           // fragment offset, in 8-byte units
  unsigned int protoff; // where the transport header starts
};

packet_view view_of(const sk_buff *skb) {
  const unsigned char *h = skb_network_header(skb);
  if (h == nullptr)
    kernel::panic("filter_packet of a buffer without a network header");
  packet_view v{};
  std::memcpy(&v.saddr, h + IPV4_SADDR, 4);
  std::memcpy(&v.daddr, h + IPV4_DADDR, 4);
  u16 frag = 0;
  std::memcpy(&frag, h + IPV4_FRAG_OFF, 2);
  v.protocol = h[IPV4_PROTOCOL];
  v.offset = ntohs(frag) & ip_offset_mask;
  v.protoff = (h[IPV4_VERSION_IHL] & 0x0fu) * 4;
  return v;
}

bool ipv4_matches(const ipv4_entry &ip, const packet_view &p) {
  if (((p.saddr & ip.src_mask) != ip.src) != ip.invert_src)
    return false;
  if (((p.daddr & ip.dst_mask) != ip.dst) != ip.invert_dst)
    return false;
  if (ip.protocol != 0 && ((p.protocol != ip.protocol) != ip.invert_protocol))
    return false;
  return true;
}

bool matches_pass(const rule &r, const sk_buff *skb, const packet_view &p, bool *hotdrop) {
  for (const bound_match &m : r.matches)
    if (!m.reg->match(skb, nullptr, nullptr, m.reg, m.data, p.offset, p.protoff, hotdrop))
      return false;
  return true;
}

struct return_point {
  const chain_view *c;
  std::size_t next;
};

unsigned int apply_policy(const processor_state &cpu, chain &c, const chain_view &view,
                          const sk_buff *skb) {
  c.policy_count.count(cpu, skb->len);
  return view.policy;
}

// Runs the packet through built-in chain `start` of rule set `set`. A match
// that sets the drop flag drops the packet once its rule is done, as in
// the kernel.
unsigned int traverse(const processor_state &cpu, const rule_set &set, chain &start, sk_buff *skb,
                      const kernel::packet_interfaces &devices) {
  const packet_view p = view_of(skb);
  const auto hook = static_cast<unsigned int>(start.hook);
  const chain_view &first = set.chains[start.slot];
  std::array<return_point, max_depth> stack;
  std::size_t depth = 0;
  const chain_view *c = &first;
  std::size_t i = 0;
  bool hotdrop = false;
  for (;;) {
    if (i == c->count) {
      if (depth == 0)
        return apply_policy(cpu, start, first, skb);
      --depth;
      c = stack[depth].c;
      i = stack[depth].next;
      continue;
    }
    rule &r = *c->rules[i++];
    if (!ipv4_matches(r.ip, p))
      continue;
    if (r.transport.active &&
        !transport_matches(r.transport, skb, p.offset, p.protoff, devices, &hotdrop)) {
      if (hotdrop)
        return NF_DROP;
      continue;
    }
    if (!matches_pass(r, skb, p, &hotdrop)) {
      if (hotdrop)
        return NF_DROP;
      continue;
    }
    r.count.count(cpu, skb->len);
    if (r.target != nullptr) {
      const unsigned int verdict =
          r.target->target(skb, nullptr, nullptr, hook, r.target, r.target_data);
      if (hotdrop)
        return NF_DROP;
      if (verdict != XT_CONTINUE)
        return verdict;
      continue;
    }
    if (hotdrop)
      return NF_DROP;
    switch (r.verdict) {
    case standard::none:
      break;
    case standard::accept:
      return NF_ACCEPT;
    case standard::drop:
      return NF_DROP;
    case standard::ret:
      if (depth == 0)
        return apply_policy(cpu, start, first, skb);
      --depth;
      c = stack[depth].c;
      i = stack[depth].next;
      break;
    case standard::jump:
      if (depth == max_depth)
        return NF_DROP;
      stack[depth++] = {c, i};
      c = &set.chains[r.jump_slot];
      i = 0;
      break;
    }
  }
}

} // namespace

} // namespace kernel::packet_filter

namespace kernel {

chain_handle find_chain(const std::string &table, const std::string &chain) {
  return chain_handle(kernel::packet_filter::find_chain(table, chain));
}

unsigned int filter_packet(chain_handle chain, sk_buff *skb, packet_interfaces interfaces) {
  kernel::packet_filter::chain *c = chain.chain_;
  if (c == nullptr || c->hook == kernel::packet_filter::no_hook)
    kernel::panic("filter_packet through %s, which is no built-in chain",
                  c == nullptr ? "no chain" : c->name.c_str());
  kernel::processor_state &cpu = kernel::current();
  kernel::enter_bottom_half(cpu);
  // The outermost packet on this processor marks it; one that a bottom half
  // runs inside another finds the mark set.
  const bool outermost = cpu.reading.load(std::memory_order_relaxed) == 0;
  if (outermost) {
    const std::uint64_t mark = kernel::packet_filter::epoch.load(std::memory_order_acquire);
    if (kernel::packet_filter::barrier_on_request) {
      cpu.reading.store(mark, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst); // the change's barrier falls here
    } else {
      cpu.reading.store(mark, std::memory_order_seq_cst);
    }
  }
  const kernel::packet_filter::rule_set &set = *c->owner->active.load(std::memory_order_seq_cst);
  const unsigned int verdict = kernel::packet_filter::traverse(cpu, set, *c, skb, interfaces);
  if (outermost)
    cpu.reading.store(0, std::memory_order_release);
  kernel::leave_bottom_half(cpu);
  return verdict;
}

} // namespace kernel
