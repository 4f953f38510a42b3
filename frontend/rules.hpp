// Rule files in the style of iptables-save: the filter table, its chains
// with their policies, and rules whose matches and targets are the
// extensions "veskorin" and "VESKORIN" or the standard verdicts, with the
// filter's own tests of addresses, protocol, interfaces and transport
// header (ports, TCP flags, ICMP types).
//
//   *filter
//   :INPUT ACCEPT [0:0]
//   :seen - [0:0]
//   -A INPUT -i eth0 -p udp --dport 7777 -j VESKORIN --id 1 --dir src --timeout 60
//   -A INPUT -m veskorin ! --src-id 1 -j seen
//   COMMIT
//
// '#' lines and blank lines are skipped, and a '#' word after a rule starts
// a comment that runs to the end of the line.
#pragma once

#include "kernel/host.hpp"

#include "frontend/input_error.hpp"
#include "frontend/list_words.hpp"

#include <istream>
#include <string>
#include <vector>

struct chain_declaration {
  unsigned line = 0;
  std::string name;
  std::string policy; // "ACCEPT" or "DROP" for a built-in chain, "-" for a user chain
};

struct rule_line {
  unsigned line = 0;
  std::string chain;
  kernel::rule_spec request;
  std::string text; // as written, without surrounding whitespace
};

struct rule_set {
  std::vector<chain_declaration> chains; // in file order
  std::vector<rule_line> rules;          // in file order
  [[nodiscard]] bool has_chain(const std::string &name) const;
  // Whether a rule tests the interface a packet came in on or leaves by.
  [[nodiscard]] bool tests_interfaces() const;
};

// True for a chain that every filter table has (kernel::builtin_chains).
[[nodiscard]] bool is_builtin_chain(const std::string &name);

// What --chain says of a word that names no chain that packets enter: the
// chains it takes, and the built-in chain the word spells in another case
// ("input": "did you mean INPUT?").
[[nodiscard]] std::string chain_option_error(const std::string &name);

// Reads the whole file; each bad line adds "NAME:LINE: message" to `errors`.
// A list is a number, or a name that `names` knows.
[[nodiscard]] rule_set parse_rules(const std::string &name, std::istream &in, diagnostics &errors,
                                   const list_name_lookup &names = {});

// The lists a rule names: those its `veskorin` matches test and the one
// its `VESKORIN` target writes, ascending, each once.
[[nodiscard]] std::vector<u32> lists_of(const kernel::rule_spec &rule);

// The words of one rule after "-A CHAIN" as a rule. Throws input_error
// naming the word at fault. Jumps to user chains are not checked here.
[[nodiscard]] kernel::rule_spec parse_rule_words(std::span<const std::string_view> words,
                                                 const list_name_lookup &names = {});
