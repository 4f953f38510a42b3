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

// One chain declaration of the set named `name`: a built-in chain in place
// gets its policy; any other chain is made at its place. Returns the
// refusal, "NAME:LINE: message", or "".
[[nodiscard]] std::string install_chain(const std::string &name, const chain_declaration &chain,
                                        const std::string &place);

// Appends one rule to `place`, with its jump, if it names a chain of the
// set, going to that chain's place (`jump_place`, "" for in place).
// Returns the refusal, "NAME:LINE: message" with the kernel log lines
// that it printed, or "".
[[nodiscard]] std::string install_rule(const std::string &name, const rule_line &rule,
                                       const std::string &place, const std::string &jump_place);

// Creates the user chains, sets the policies and appends every rule.
// Returns one "NAME:LINE: message" per refusal, with the kernel log lines
// that the refusal printed; on refusal the rules stay for the caller to
// remove.
[[nodiscard]] diagnostics install_rules(const std::string &name, const rule_set &rules,
                                        std::vector<installed_rule> &installed);
