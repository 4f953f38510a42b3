#include "daemon/core/rule_table.hpp"

#include "kernel/host.hpp"

#include <fmt/format.h>

namespace live {

namespace {

std::string policy_of(const rule_set *rules, const std::string &chain) {
  if (rules != nullptr)
    for (const chain_declaration &declared : rules->chains)
      if (declared.name == chain)
        return declared.policy;
  return "ACCEPT";
}

// Each built-in chain gets the policy the set declares, ACCEPT when it
// declares none, so that a reload leaves what a fresh start would.
void set_policies(const rule_set *rules) {
  for (const char *chain : host::builtin_chains)
    (void)host::set_policy(host::filter_table, chain,
                           policy_of(rules, chain) == "DROP" ? NF_DROP : NF_ACCEPT);
}

std::vector<std::string> user_chains(const rule_set *rules) {
  std::vector<std::string> chains;
  if (rules != nullptr)
    for (const chain_declaration &declared : rules->chains)
      if (!is_builtin_chain(declared.name))
        chains.push_back(declared.name);
  return chains;
}

// Rules now in each built-in chain.
std::map<std::string, std::size_t> builtin_rule_counts() {
  std::map<std::string, std::size_t> counts;
  for (const char *chain : host::builtin_chains)
    counts[chain] = host::rule_count(host::filter_table, chain);
  return counts;
}

// Empties the chains, then deletes them: a rule of one may jump to another.
void delete_chains(const std::vector<std::string> &chains) {
  for (const std::string &chain : chains)
    (void)host::flush(host::filter_table, chain);
  for (const std::string &chain : chains)
    (void)host::delete_chain(host::filter_table, chain);
}

} // namespace

// A name that no rule file can give a chain, as words never hold a space.
std::string rule_table::aside_name(const std::string &chain) {
  return chain + " (replaced)";
}

diagnostics rule_table::replace(const std::string &path, rule_set rules) {
  auto next = std::make_unique<rule_file>(rule_file{path, std::move(rules), {}});
  std::map<std::string, std::size_t> kept = builtin_rule_counts();
  if (diagnostics refused = set_aside(path); !refused.empty())
    return refused;
  set_policies(&next->rules);
  diagnostics refused = install_rules(path, next->rules, next->installed);
  if (!refused.empty()) {
    take_back(*next, kept);
    return refused;
  }
  remove_old(kept);
  current_ = std::move(next);
  return {};
}

// The old set's user chains go under other names while the new set is
// installed, so that both sets can have a chain of the same name; the old
// set's jumps keep leading to its own chains.
diagnostics rule_table::set_aside(const std::string &path) {
  std::vector<std::string> moved;
  for (const std::string &chain : user_chains(current_ ? &current_->rules : nullptr)) {
    if (int result = host::rename_chain(host::filter_table, chain, aside_name(chain));
        result != 0) {
      for (const std::string &back : moved)
        (void)host::rename_chain(host::filter_table, aside_name(back), back);
      return {fmt::format("{}: chain {} of the rules in place cannot be set aside (error {})", path,
                          chain, result)};
    }
    moved.push_back(chain);
  }
  return {};
}

// The refused set's rules follow the kept ones in the built-in chains, and
// its user chains are its own.
void rule_table::take_back(const rule_file &refused,
                           const std::map<std::string, std::size_t> &kept) {
  for (const auto &[chain, count] : kept)
    while (host::rule_count(host::filter_table, chain) > count)
      (void)host::delete_rule(host::filter_table, chain,
                              host::rule_count(host::filter_table, chain) - 1);
  delete_chains(user_chains(&refused.rules));
  const rule_set *old = current_ ? &current_->rules : nullptr;
  for (const std::string &chain : user_chains(old))
    (void)host::rename_chain(host::filter_table, aside_name(chain), chain);
  set_policies(old);
}

// The old set's rules are the first `kept` of each built-in chain, and
// every rule of the chains set aside.
void rule_table::remove_old(const std::map<std::string, std::size_t> &kept) {
  for (const auto &[chain, count] : kept)
    for (std::size_t i = 0; i < count; ++i)
      (void)host::delete_rule(host::filter_table, chain, 0);
  std::vector<std::string> aside;
  for (const std::string &chain : user_chains(current_ ? &current_->rules : nullptr))
    aside.push_back(aside_name(chain));
  delete_chains(aside);
}

void rule_table::clear() {
  for (const char *chain : host::builtin_chains)
    (void)host::flush(host::filter_table, chain);
  delete_chains(user_chains(current_ ? &current_->rules : nullptr));
  current_.reset();
  set_policies(nullptr);
}

std::vector<rule_summary> rule_table::rules() const {
  std::vector<rule_summary> summaries;
  if (current_)
    for (const installed_rule &installed : current_->installed)
      summaries.push_back(
          rule_summary{.line = installed.rule->line,
                       .chain = installed.rule->chain,
                       .text = installed.rule->text,
                       .counters = host::rule_counters(host::filter_table, installed.rule->chain,
                                                       installed.index)});
  return summaries;
}

std::vector<policy_summary> rule_table::policies() const {
  std::vector<policy_summary> summaries;
  for (const char *chain : host::builtin_chains)
    summaries.push_back(
        policy_summary{.chain = chain,
                       .policy = policy_of(current_ ? &current_->rules : nullptr, chain),
                       .counters = host::policy_counters(host::filter_table, chain)});
  return summaries;
}

} // namespace live
