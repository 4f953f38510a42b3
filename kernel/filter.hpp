// The packet filter's state, shared by its pieces: the tables and their
// lookups (filter.cpp), the registered extensions (filter_registry.cpp),
// installing and removing rules and chains (filter_install.cpp), and the
// traversal of a chain for one packet (filter_traversal.cpp).
//
// Everything a packet needs is resolved when a rule is installed: the
// registrations, the filter's own copy of the rule data, the chain a jump
// leads to. The traversal then walks contiguous arrays and compares no
// names.
//
// Packets on every processor read the rules without a lock. Each table
// publishes what packets see as one rule set (every chain's rules and
// policy), replaced in one step whenever a rule or a policy changes; the
// old one, and the rules no longer in the new one, are freed once every
// processor has passed a quiescent point (kernel/filter_rcu.cpp). Changes
// are made one at a time, under the filter's lock.
#pragma once

#include "kernel/internal.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kernel::packet_filter {

// Hook number of a user chain, which no hook enters.
inline constexpr int no_hook = -1;

// Nesting of jumps that one traversal follows. A rule whose jump would let
// a packet nest deeper is refused when it is installed, as a loop is.
inline constexpr unsigned int max_depth = 64;

// The IPv4 part of an installed rule, in network byte order as packets
// carry it; the address is kept masked.
struct ipv4_entry {
  u32 src, src_mask;
  u32 dst, dst_mask;
  u8 protocol;
  bool invert_src, invert_dst, invert_protocol;
};

// The interface test of an installed rule: the name's first `length`
// characters, and all of them unless it ends in '+'.
struct interface_entry {
  std::array<char, 16> name{};
  u8 length = 0; // 0: any interface
  bool prefix = false;
  bool invert = false;
};

struct port_entry {
  u16 low = 0, high = 0xffff;
};

// The transport header's and the interfaces' tests of an installed rule
// (filter_transport.cpp), in host order.
struct transport_entry {
  bool active = false; // any test below at all
  u8 header = 0;       // the protocol whose header match the rule holds; 0 for none
  bool has_sport = false, has_dport = false;
  bool invert_sport = false, invert_dport = false;
  port_entry sport, dport;
  kernel::port_side multiport_side = kernel::port_side::none;
  bool invert_multiport = false;
  u8 multiport_count = 0;
  std::array<port_entry, kernel::max_multiport> multiport{};
  bool has_flags = false, invert_flags = false;
  u8 flags_mask = 0, flags = 0;
  bool has_icmp = false, invert_icmp = false;
  u8 icmp_type = 0, icmp_code_low = 0, icmp_code_high = 0;
  interface_entry in, out;
};

// The tests as a rule asks for them; false when they do not fit the rule's
// protocol (a port without TCP or UDP, flags without TCP, a type without
// ICMP, inverted protocols) or exceed their bounds.
[[nodiscard]] bool transport_of(const kernel::rule_spec &wanted, transport_entry &entry);

// Whether a packet passes the tests, its transport header at `protoff`;
// sets `hotdrop` when the header a test reads is cut short.
[[nodiscard]] bool transport_matches(const transport_entry &t, const sk_buff *skb, int offset,
                                     unsigned int protoff, const kernel::packet_interfaces &devices,
                                     bool *hotdrop);

enum class standard : u8 { none, accept, drop, ret, jump };

struct bound_match {
  const xt_match *reg;
  void *data;
};

struct chain;

// Packets and bytes counted by one processor, alone on its cache line.
struct alignas(64) processor_counters {
  own_count packets{0};
  own_count bytes{0};
};

// A counter of every processor, summed when read.
class counters_per_processor {
public:
  counters_per_processor() : of_(std::make_unique<processor_counters[]>(max_processors)) {}
  void count(const processor_state &p, std::uint64_t bytes) {
    processor_counters &c = of_[p.number];
    bump(c.packets);
    bump(c.bytes, bytes);
  }
  [[nodiscard]] kernel::counters sum() const;

private:
  std::unique_ptr<processor_counters[]> of_;
};

struct rule {
  ipv4_entry ip{};
  transport_entry transport{};
  std::vector<bound_match> matches;
  const xt_target *target = nullptr; // none: the standard verdict applies
  void *target_data = nullptr;
  standard verdict = standard::none;
  chain *jump = nullptr;      // for standard::jump
  unsigned int jump_slot = 0; // that chain's slot in the rule set
  counters_per_processor count;
  std::unique_ptr<std::uint64_t[]> storage; // every extension's data
};

// A chain stays at one address from its creation to its deletion, whatever
// happens to the other chains of its table: jumps and chain handles point
// at it.
struct table;

struct chain {
  std::string name;
  int hook;            // no_hook for a user chain
  unsigned int policy; // NF_ACCEPT or NF_DROP; unused in a user chain
  table *owner = nullptr;
  unsigned int slot = 0; // where packets find its rules in the rule set
  counters_per_processor policy_count;
  std::vector<std::unique_ptr<rule>> rules;
  std::vector<chain *> jumps; // the chain each jump rule here leads to
  // Kept as rules come and go (filter_install.cpp), so that installing a
  // rule never walks the whole table:
  std::vector<chain *> callers; // the chain of each jump rule that leads here
  unsigned int hooks = 0;       // bit per hook from which this chain is reached
  unsigned int height = 0;      // most jumps nested from here, at most max_depth + 1
};

// What packets see of one chain: its rules in order and its policy.
struct chain_view {
  rule *const *rules;
  std::size_t count;
  unsigned int policy;
};

// What packets see of a table, published whole: the view of each chain by
// its slot.
struct rule_set {
  std::vector<rule *> rules;      // every chain's, one after the other
  std::vector<chain_view> chains; // by slot; a free slot has no rules
};

struct table {
  std::string name;
  std::vector<std::unique_ptr<chain>> chains; // built-in chains first, in hook order
  std::unordered_map<std::string, chain *> by_name;
  std::vector<unsigned int> free_slots; // of chains deleted
  unsigned int slots = 0;               // slots given out so far
  std::atomic<const rule_set *> active{nullptr};
  ~table();
};

// The epoch of the quiescent points (filter_rcu.cpp).
extern constinit std::atomic<std::uint64_t> epoch;
// Whether a change makes every processor pass a full barrier before it
// reads their marks, so that a packet sets its mark with a plain store
// (filter_rcu.cpp).
extern const bool barrier_on_request;

struct filter_state {
  std::mutex lock; // held by every change and every host read of the tables
  std::vector<xt_match *> matches;
  std::vector<xt_target *> targets;
  std::vector<std::unique_ptr<table>> tables;
};

[[nodiscard]] filter_state &filter();

// Lookups by name; none when there is no such table or chain.
[[nodiscard]] table *find_table(const std::string &name);
[[nodiscard]] chain *find_chain(table &t, const std::string &name);
[[nodiscard]] chain *find_chain(const std::string &table_name, const std::string &chain_name);

// The IPv4 registration of that name with the highest revision, as the
// rule tools pick it; none when there is none.
[[nodiscard]] xt_match *find_match(const std::string &name);
[[nodiscard]] xt_target *find_target(const std::string &name);

// Runs the destroys of every extension that the rule holds and gives back
// their modules.
void destroy_extensions(rule &r);

// A slot for a new chain of the table.
[[nodiscard]] unsigned int take_slot(table &t);

// Publishes the table's rules as they are now in one step. Once no packet
// can still see them, runs the destroys of `removed`, in order, and frees
// them with the rule set replaced (kernel/filter_rcu.cpp).
void publish(table &t, std::vector<std::unique_ptr<rule>> removed = {});

// Waits until every other processor has passed a quiescent point: no
// packet that started before the call still runs through a table.
void synchronize_packets();

} // namespace kernel::packet_filter
