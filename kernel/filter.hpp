// The packet filter's state, shared by its pieces: the tables and their
// lookups (filter.cpp), the registered extensions (filter_registry.cpp),
// installing and removing rules and chains (filter_install.cpp), and the
// traversal of a chain for one packet (filter_traversal.cpp).
//
// Everything a packet needs is resolved when a rule is installed: the
// registrations, the filter's own copy of the rule data, the chain a jump
// leads to. The traversal then walks contiguous vectors and compares no
// names.
#pragma once

#include "kernel/standin.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace standin::packet_filter {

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

enum class standard : u8 { none, accept, drop, ret, jump };

struct bound_match {
  const xt_match *reg;
  void *data;
};

struct chain;

struct rule {
  ipv4_entry ip{};
  std::vector<bound_match> matches;
  const xt_target *target = nullptr; // none: the standard verdict applies
  void *target_data = nullptr;
  standard verdict = standard::none;
  chain *jump = nullptr; // for standard::jump
  host::counters count;
  std::unique_ptr<std::uint64_t[]> storage; // every extension's data
};

// A chain stays at one address from its creation to its deletion, whatever
// happens to the other chains of its table: jumps and chain handles point
// at it.
struct chain {
  std::string name;
  int hook;            // no_hook for a user chain
  unsigned int policy; // NF_ACCEPT or NF_DROP; unused in a user chain
  host::counters policy_count;
  std::vector<rule> rules;
  std::vector<chain *> jumps; // the chain each jump rule here leads to
  // Kept as rules come and go (filter_install.cpp), so that installing a
  // rule never walks the whole table:
  std::vector<chain *> callers; // the chain of each jump rule that leads here
  unsigned int hooks = 0;       // bit per hook from which this chain is reached
  unsigned int height = 0;      // most jumps nested from here, at most max_depth + 1
};

struct table {
  std::string name;
  std::vector<std::unique_ptr<chain>> chains; // built-in chains first, in hook order
  std::unordered_map<std::string, chain *> by_name;
};

struct filter_state {
  std::vector<xt_match *> matches;
  std::vector<xt_target *> targets;
  std::vector<table> tables;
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

} // namespace standin::packet_filter
