// Putting a rule set into the stand-in's filter table, through the packet
// filter's own checks.
#pragma once

#include "frontend/rules.hpp"

#include "frontend/input_error.hpp"

#include <cstddef>
#include <string>
#include <vector>

// Where each rule of the set stands in its chain, in file order.
struct installed_rule {
  const rule_line *rule;
  std::size_t index;
};

// Creates the user chains, sets the policies and appends every rule.
// Returns one "NAME:LINE: message" per refusal, with the kernel log lines
// that the refusal printed; on refusal the rules stay for the caller to
// remove.
[[nodiscard]] diagnostics install_rules(const std::string &name, const rule_set &rules,
                                        std::vector<installed_rule> &installed);
