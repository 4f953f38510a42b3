// The compiler of the fast path: from the daemon's rule set, the table
// that the kernel-side program evaluates for the chain the queue rule
// feeds, and for each rule what the program decides itself and what it
// hands on to the queue, and why.
//
// Jumps are expanded in place: a user chain's rules follow the jump that
// enters it, and a RETURN leads past the end of the expansion, so that the
// program only ever goes forward. The program decides a packet only where
// the module's result is certain from the table and the lists:
//
//   compiled   address, protocol and list matches, ACCEPT, DROP, no target,
//              jumps and RETURN, and the target VESKORIN on a list that
//              every VESKORIN target of the set writing it renews for the
//              same time, not 0: the program renews an address the list
//              holds as learned and goes on, and hands on every other (the
//              module must see every first-seen address)
//   handed on  the target VESKORIN on a list written with timeouts of more
//              than one length, or with 0 (a later renewal is then not
//              the later expiry, which the daemon's folding relies on),
//              any other match or target, a test of a list that a
//              VESKORIN target of the set writes (its entries change on
//              the packet path, faster than any copy),
//              a jump to a chain the set does not declare, and whatever lies
//              past FP_MAX_ENTRIES entries or FP_MAX_COUNTERS rules
//
// A rule handed on is still evaluated up to its first test the program
// cannot make: a packet that fails its address or protocol test passes it
// by as the module would.
#pragma once

#include "fastpath/layout.h"

#include "frontend/rules.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fastpath {

// What the program does with one rule of the file.
enum class treatment {
  compiled,  // decided in the kernel
  handed_on, // a packet that reaches it with its other tests passed goes to the queue
  unreached, // not reached from the chain compiled
};

struct rule_decision {
  unsigned line = 0; // in the rules file
  std::string chain;
  treatment what = treatment::unreached;
  std::string why; // "" for a compiled rule
};

// A counter slot of the table: rule `index` (0 = first) of `chain` of the
// file, or that chain's policy.
struct counter_slot {
  std::string chain;
  unsigned line = 0;                // of the rule in the rules file; 0 for the policy
  std::optional<std::size_t> index; // none: the policy
};

struct compiled_table {
  fp_table table{};
  std::vector<rule_decision> rules;   // one per rule of the file, in file order
  std::vector<counter_slot> counters; // by slot
  std::vector<std::uint32_t> lists;   // the list ids the table tests, ascending
  // The lists the table learns into, with the ticks each renewal gives.
  std::map<std::uint32_t, std::uint32_t> learned;
};

// Compiles `chain` of `rules` (a built-in chain) for packets that accepted
// ones carry `mark` on. Never fails: what it cannot compile it hands on.
[[nodiscard]] compiled_table compile(const rule_set &rules, const std::string &chain,
                                     std::uint32_t mark);

// "compiled", "handed on" or "not reached".
[[nodiscard]] const char *treatment_name(treatment t);

} // namespace fastpath
