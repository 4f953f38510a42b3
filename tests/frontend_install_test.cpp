// Installing a rule set through the packet filter's checks: each refusal
// is told in the filter's own terms, with the file and line at fault.
#include "frontend/install.hpp"
#include "frontend/session.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

rule_set parsed(const std::string &text) {
  std::istringstream in(text);
  diagnostics errors;
  rule_set rules = parse_rules("rules", in, errors);
  EXPECT_EQ(errors, diagnostics{});
  return rules;
}

// A rule set of one rule on line 3 of INPUT that carries `match`.
rule_set with_match(kernel::rule_extension match) {
  rule_set rules;
  rules.rules.push_back(rule_line{.line = 3,
                                  .chain = kernel::input_chain,
                                  .request = {.ip = {},
                                              .matches = {std::move(match)},
                                              .target = {},
                                              .verdict = "ACCEPT",
                                              .transport = {}},
                                  .text = "-A INPUT -m ... -j ACCEPT"});
  return rules;
}

// INPUT jumps to c1, c1 to c2, ..., c64 to c65: 65 nested jumps, the
// last of them on line 131.
rule_set nested_65_deep() {
  std::string text = "*filter\n";
  for (int i = 1; i <= 65; ++i)
    text += ":c" + std::to_string(i) + " - [0:0]\n";
  text += "-A INPUT -j c1\n";
  for (int i = 1; i < 65; ++i)
    text += "-A c" + std::to_string(i) + " -j c" + std::to_string(i + 1) + "\n";
  return parsed(text + "COMMIT\n");
}

struct refusal {
  const char *what;
  rule_set rules;
  int installs; // how often the set is installed; the last time is told
  diagnostics told;
};

void PrintTo(const refusal &r, std::ostream *out) {
  *out << r.what;
}

class refused_rules : public testing::TestWithParam<refusal> {};

TEST_P(refused_rules, are_told_in_the_filters_own_terms) {
  module_session session;
  std::vector<installed_rule> installed;
  diagnostics told;
  for (int k = 0; k < GetParam().installs; ++k)
    told = install_rules("rules", GetParam().rules, installed);
  EXPECT_EQ(told, GetParam().told);
  EXPECT_EQ(session.shut_down(), "");
}

INSTANTIATE_TEST_SUITE_P(
    cases, refused_rules,
    testing::Values(
        refusal{"loop",
                parsed("*filter\n:a - [0:0]\n:b - [0:0]\n-A a -j b\n-A b -j a\nCOMMIT\n"),
                1,
                {"rules:5: the packet filter refused the rule (error -40: the jumps between "
                 "chains would form a loop or nest deeper than 64 jumps)"}},
        refusal{"too_deep",
                nested_65_deep(),
                1,
                {"rules:131: the packet filter refused the rule (error -40: the jumps between "
                 "chains would form a loop or nest deeper than 64 jumps)"}},
        refusal{"exist",
                parsed("*filter\n:seen - [0:0]\nCOMMIT\n"),
                2,
                {"rules:2: the packet filter refused chain seen (error -17: the chain exists "
                 "already)"}},
        refusal{"noent",
                with_match({.name = "absent", .data = {}}),
                1,
                {"rules:3: the packet filter refused the rule (error -2: no such table, chain "
                 "or extension)"}},
        refusal{"inval",
                with_match({.name = "veskorin", .data = {1, 2, 3}}),
                1,
                {"rules:3: the packet filter refused the rule (error -22: wrong rule data, or a "
                 "check refused it)"}}),
    [](const testing::TestParamInfo<refusal> &info) { return std::string(info.param.what); });

} // namespace
