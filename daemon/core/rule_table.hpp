// The rule set the daemon filters with, and its replacement by another
// while the module stays loaded, in bounded steps that packets run
// between.
//
// Each set lives in chains of its own: what the file puts in a built-in
// chain is held by a chain "INPUT (set N)", and its user chain "seen" is
// "seen (set N)", with the jumps between them leading to the set's own
// chains (no chain of a file can take such a name: words hold no space).
// Each built-in chain holds one rule, a jump to the home of the set in
// place. A replacement makes the new set's chains and appends its rules
// in steps of at most `rules_per_step` kernel calls; the set in place is
// untouched meanwhile, so packets see it whole. Then one step switches:
// the policies and the three built-in jumps go over to the new set. Last,
// the old set's rules and chains are removed in steps. Since the new set
// is installed before the old goes, a list that both sets name never loses
// its last reference and keeps its entries and learned addresses. When the
// packet filter refuses any rule of the new set, what was added is taken
// away again in steps and the set in place stays as it was.
#pragma once

#include "frontend/install.hpp"
#include "report/report.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veskorind {

class rule_table {
public:
  // Kernel calls (a chain made or deleted, a rule appended or removed) in
  // one step of a replacement.
  static constexpr std::size_t rules_per_step = 256;

  rule_table();
  ~rule_table();
  rule_table(const rule_table &) = delete;
  rule_table &operator=(const rule_table &) = delete;

  // Puts `rules`, read from `path`, in place of the installed set (none at
  // first), all at once. Returns the packet filter's refusals; on refusal
  // the installed set is the one before the call.
  [[nodiscard]] diagnostics replace(const std::string &path, rule_set rules);

  // Begins a replacement done in steps; none may be in progress.
  void begin(const std::string &path, rule_set rules);
  // Does the next step of the replacement in progress: at most
  // `budget` kernel calls, or the switch. Returns true once it is over,
  // when finished() holds its outcome.
  bool step(std::size_t budget = rules_per_step);
  [[nodiscard]] bool replacing() const { return job_ != nullptr; }
  // The outcome of the replacement that ended last: the refusals, none
  // when the new set took the old one's place.
  [[nodiscard]] const diagnostics &finished() const { return outcome_; }

  // Removes every rule and chain of every set, a replacement in progress
  // included, at once.
  void clear();

  // Rules of the set in place.
  [[nodiscard]] std::size_t rule_count() const;
  // The set in place as it was read, none before the first; and its
  // number, which every set put in place gets anew.
  [[nodiscard]] const rule_set *in_place() const;
  [[nodiscard]] unsigned int set_in_place() const;
  // Every rule of the set in place with its counters, in file order.
  [[nodiscard]] std::vector<rule_summary> rules() const;
  // The built-in chains with their policies and policy counters.
  [[nodiscard]] std::vector<policy_summary> policies() const;

  struct rule_file;
  struct job;

private:
  void switch_to_new();

  std::unique_ptr<rule_file> current_;
  std::unique_ptr<job> job_;
  diagnostics outcome_;
  unsigned int sets_made_ = 0;
};

} // namespace veskorind
