// The rule set the daemon filters with, and its replacement by another
// while the module stays loaded.
//
// A replacement installs the new rules after the old ones and only then
// removes the old, so that a list which both sets name never loses its
// last reference and keeps its entries and learned addresses. When the
// packet filter refuses any of the new set, what was added is taken away
// again and the old set stays as it was. The old set's user chains are set
// aside under other names meanwhile, so that both sets may have chains of
// the same name. Packets are handled on the same thread, so none sees the
// table between the two.
#pragma once

#include "frontend/install.hpp"
#include "tools/report.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace live {

class rule_table {
public:
  // Puts `rules`, read from `path`, in place of the installed set (none at
  // first). Returns the packet filter's refusals; on refusal the installed
  // set is the one before the call.
  [[nodiscard]] diagnostics replace(const std::string &path, rule_set rules);

  // Removes every rule of the installed set.
  void clear();

  // Every rule of the set with its counters, in file order.
  [[nodiscard]] std::vector<rule_summary> rules() const;
  // The built-in chains with their policies and policy counters.
  [[nodiscard]] std::vector<policy_summary> policies() const;

private:
  struct rule_file {
    std::string path;
    rule_set rules;
    std::vector<installed_rule> installed;
  };

  [[nodiscard]] static std::string aside_name(const std::string &chain);
  [[nodiscard]] diagnostics set_aside(const std::string &path);
  void take_back(const rule_file &refused, const std::map<std::string, std::size_t> &kept);
  void remove_old(const std::map<std::string, std::size_t> &kept);

  std::unique_ptr<rule_file> current_;
};

} // namespace live
