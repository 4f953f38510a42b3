#include "daemon/rule_table.hpp"

#include "kernel/host.hpp"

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

std::vector<std::string> user_chains(const rule_set &rules) {
  std::vector<std::string> chains;
  for (const chain_declaration &declared : rules.chains)
    if (!is_builtin_chain(declared.name))
      chains.push_back(declared.name);
  return chains;
}

// Rules now in each built-in chain and in each user chain of `rules`.
std::map<std::string, std::size_t> rule_counts(const rule_set *rules) {
  std::map<std::string, std::size_t> counts;
  for (const char *chain : host::builtin_chains)
    counts[chain] = host::rule_count(host::filter_table, chain);
  if (rules != nullptr)
    for (const std::string &chain : user_chains(*rules))
      counts[chain] = host::rule_count(host::filter_table, chain);
  return counts;
}

} // namespace

diagnostics rule_table::replace(const std::string &path, rule_set rules) {
  auto next = std::make_unique<rule_file>(rule_file{path, std::move(rules), {}});
  std::map<std::string, std::size_t> kept = rule_counts(current_ ? &current_->rules : nullptr);
  set_policies(&next->rules);
  diagnostics refused = install_rules(path, next->rules, next->installed);
  if (!refused.empty()) {
    take_back(*next, kept);
    return refused;
  }
  remove_rules(kept);
  current_ = std::move(next);
  return {};
}

// The refused set's rules follow the kept ones in the chains that were
// there; the user chains it made hold nothing else.
void rule_table::take_back(const rule_file &refused,
                           const std::map<std::string, std::size_t> &kept) {
  for (const auto &[chain, count] : kept)
    while (host::rule_count(host::filter_table, chain) > count)
      (void)host::delete_rule(host::filter_table, chain,
                              host::rule_count(host::filter_table, chain) - 1);
  for (const std::string &chain : user_chains(refused.rules))
    if (!kept.contains(chain))
      (void)host::flush(host::filter_table, chain);
  set_policies(current_ ? &current_->rules : nullptr);
}

// The old set's rules are the first `kept` of each chain that was there.
void rule_table::remove_rules(const std::map<std::string, std::size_t> &kept) {
  for (const auto &[chain, count] : kept)
    for (std::size_t i = 0; i < count; ++i)
      (void)host::delete_rule(host::filter_table, chain, 0);
}

void rule_table::clear() {
  remove_rules(rule_counts(current_ ? &current_->rules : nullptr));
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
