#include "daemon/core/rule_table.hpp"

#include "kernel/host.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>

namespace veskorind {

struct rule_table::rule_file {
  std::string path;
  rule_set rules;
  unsigned int set = 0;
  std::vector<installed_rule> installed; // where each rule stands in its home
  std::vector<std::string> homes;        // every chain made for the set
};

struct rule_table::job {
  enum class phase { make_chains, append, switch_over, take_back, retire };
  phase now = phase::make_chains;
  std::unique_ptr<rule_file> next; // being installed, or taken back
  std::unique_ptr<rule_file> old;  // being removed after the switch
  std::size_t position = 0;        // the next chain or rule of the phase
  std::map<std::string, std::size_t> in_chain;
  diagnostics refused;
};

namespace {

std::string home_of(const std::string &chain, unsigned int set) {
  return fmt::format("{} (set {})", chain, set);
}

bool is_user_chain_of(const rule_set &rules, const std::string &chain) {
  return !is_builtin_chain(chain) && rules.has_chain(chain);
}

// Where a rule of the set goes: its chain's home, or, for a chain that the
// set does not declare, that name as it is (which the packet filter then
// refuses as it would in place).
std::string place_of(const rule_table::rule_file &file, const std::string &chain) {
  if (is_builtin_chain(chain) || file.rules.has_chain(chain))
    return home_of(chain, file.set);
  return chain;
}

std::string jump_place_of(const rule_table::rule_file &file, const rule_line &rule) {
  if (rule.request.target || !is_user_chain_of(file.rules, rule.request.verdict))
    return {};
  return home_of(rule.request.verdict, file.set);
}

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
  for (const char *chain : kernel::builtin_chains)
    (void)kernel::set_policy(kernel::filter_table, chain,
                             policy_of(rules, chain) == "DROP" ? NF_DROP : NF_ACCEPT);
}

// Removes the rules of the set's chains, the last of each first, and
// then the chains (a rule of one may jump to another), spending at most
// `budget` kernel calls; a chain that fits in what is left goes in one
// flush. Returns true once nothing of the set is left. `position` counts
// the chains deleted so far.
bool remove_set(const rule_table::rule_file &file, std::size_t &position, std::size_t &budget) {
  for (const std::string &home : file.homes) {
    for (std::size_t left = kernel::rule_count(kernel::filter_table, home); left != 0;
         left = kernel::rule_count(kernel::filter_table, home)) {
      if (budget == 0)
        return false;
      if (left <= budget) {
        (void)kernel::flush(kernel::filter_table, home);
        budget -= left;
      } else {
        (void)kernel::delete_rule(kernel::filter_table, home, left - 1);
        --budget;
      }
    }
  }
  for (; position < file.homes.size(); ++position) {
    if (budget == 0)
      return false;
    (void)kernel::delete_chain(kernel::filter_table, file.homes[position]);
    --budget;
  }
  return true;
}

// Lets go of the set's parsed rules, the last first, spending a unit of
// `budget` on each, so that no step frees a whole large set at once.
// Returns true once none is left.
bool release_rules(rule_table::rule_file &file, std::size_t &budget) {
  file.installed.clear();
  for (; !file.rules.rules.empty(); --budget) {
    if (budget == 0)
      return false;
    file.rules.rules.pop_back();
  }
  return true;
}

} // namespace

rule_table::rule_table() = default;
rule_table::~rule_table() = default;

diagnostics rule_table::replace(const std::string &path, rule_set rules) {
  begin(path, std::move(rules));
  while (!step(std::numeric_limits<std::size_t>::max())) {
  }
  return outcome_;
}

void rule_table::begin(const std::string &path, rule_set rules) {
  job_ = std::make_unique<job>();
  job_->next = std::make_unique<rule_file>(rule_file{path, std::move(rules), ++sets_made_, {}, {}});
  for (const char *chain : kernel::builtin_chains)
    job_->next->homes.push_back(home_of(chain, job_->next->set));
  for (const chain_declaration &declared : job_->next->rules.chains)
    if (!is_builtin_chain(declared.name))
      job_->next->homes.push_back(home_of(declared.name, job_->next->set));
}

bool rule_table::step(std::size_t budget) {
  if (!job_)
    return true;
  job &work = *job_;
  // The set being made exists until the switch; the retire phase has only
  // the old one.
  switch (work.now) {
  case job::phase::make_chains: {
    rule_file &next = *work.next;
    // The built-in chains' homes first, then each declared user chain.
    std::size_t builtins = std::size(kernel::builtin_chains);
    std::vector<const chain_declaration *> declared;
    for (const chain_declaration &chain : next.rules.chains)
      if (!is_builtin_chain(chain.name))
        declared.push_back(&chain);
    for (; work.position < builtins + declared.size() && budget != 0; ++work.position, --budget) {
      if (work.position < builtins) {
        (void)kernel::new_chain(kernel::filter_table, next.homes[work.position]);
        continue;
      }
      const chain_declaration &chain = *declared[work.position - builtins];
      if (std::string refused = install_chain(next.path, chain, home_of(chain.name, next.set));
          !refused.empty())
        work.refused.push_back(std::move(refused));
    }
    if (work.position == builtins + declared.size()) {
      work.now = job::phase::append;
      work.position = 0;
    }
    return false;
  }
  case job::phase::append: {
    rule_file &next = *work.next;
    for (; work.position < next.rules.rules.size() && budget != 0; ++work.position, --budget) {
      const rule_line &rule = next.rules.rules[work.position];
      std::string place = place_of(next, rule.chain);
      if (std::string refused = install_rule(next.path, rule, place, jump_place_of(next, rule));
          !refused.empty()) {
        work.refused.push_back(std::move(refused));
        continue;
      }
      next.installed.push_back(installed_rule{&rule, work.in_chain[place]++});
    }
    if (work.position == next.rules.rules.size()) {
      work.now = work.refused.empty() ? job::phase::switch_over : job::phase::take_back;
      work.position = 0;
    }
    return false;
  }
  case job::phase::switch_over:
    switch_to_new();
    return false;
  case job::phase::take_back:
    if (!remove_set(*work.next, work.position, budget) || !release_rules(*work.next, budget))
      return false;
    outcome_ = std::move(work.refused);
    job_.reset();
    return true;
  case job::phase::retire:
    if (work.old &&
        (!remove_set(*work.old, work.position, budget) || !release_rules(*work.old, budget)))
      return false;
    outcome_.clear();
    job_.reset();
    return true;
  }
  return false;
}

// One step that no packet sees half done: each built-in chain's jump goes
// over to the new set's home and the policies to the new set's. When the
// packet filter refuses a jump (the new set nesting as deep as a jump may
// go), the set in place stays and the new one is taken back.
void rule_table::switch_to_new() {
  job &work = *job_;
  rule_file &next = *work.next;
  std::size_t appended = 0;
  for (const char *chain : kernel::builtin_chains) {
    kernel::rule_spec jump;
    jump.verdict = home_of(chain, next.set);
    if (int result = kernel::append_rule(kernel::filter_table, chain, jump); result != 0) {
      for (std::size_t i = 0; i < appended; ++i) {
        const char *back = kernel::builtin_chains[i];
        (void)kernel::delete_rule(kernel::filter_table, back,
                                  kernel::rule_count(kernel::filter_table, back) - 1);
      }
      work.refused.push_back(fmt::format(
          "{}: the packet filter refused to put the rules in place in chain {} (error {}): "
          "they nest as deep as jumps may go",
          next.path, chain, result));
      work.now = job::phase::take_back;
      work.position = 0;
      return;
    }
    ++appended;
  }
  set_policies(&next.rules);
  if (current_)
    for (const char *chain : kernel::builtin_chains)
      (void)kernel::delete_rule(kernel::filter_table, chain, 0);
  work.old = std::move(current_);
  current_ = std::move(work.next);
  work.now = job::phase::retire;
  work.position = 0;
}

void rule_table::clear() {
  for (const char *chain : kernel::builtin_chains)
    (void)kernel::flush(kernel::filter_table, chain);
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  std::size_t position = 0;
  if (job_) {
    for (rule_file *file : {job_->next.get(), job_->old.get()})
      if (file != nullptr) {
        position = 0;
        (void)remove_set(*file, position, budget);
      }
    job_.reset();
  }
  if (current_) {
    position = 0;
    (void)remove_set(*current_, position, budget);
    current_.reset();
  }
  set_policies(nullptr);
}

const rule_set *rule_table::in_place() const {
  return current_ ? &current_->rules : nullptr;
}

unsigned int rule_table::set_in_place() const {
  return current_ ? current_->set : 0;
}

std::size_t rule_table::rule_count() const {
  return current_ ? current_->installed.size() : 0;
}

std::vector<rule_summary> rule_table::rules() const {
  std::vector<rule_summary> summaries;
  if (current_)
    for (const installed_rule &installed : current_->installed)
      summaries.push_back(rule_summary{
          .line = installed.rule->line,
          .chain = installed.rule->chain,
          .text = installed.rule->text,
          .counters = kernel::rule_counters(
              kernel::filter_table, place_of(*current_, installed.rule->chain), installed.index),
          .lists = lists_of(installed.rule->request)});
  return summaries;
}

std::vector<policy_summary> rule_table::policies() const {
  std::vector<policy_summary> summaries;
  for (const char *chain : kernel::builtin_chains)
    summaries.push_back(
        policy_summary{.chain = chain,
                       .policy = policy_of(current_ ? &current_->rules : nullptr, chain),
                       .counters = kernel::policy_counters(kernel::filter_table, chain)});
  return summaries;
}

} // namespace veskorind
