// The packet filter's tables: the state of the filter, the lookups of
// tables and chains by name, what hosts read of installed rules, and the
// fresh table of a boot.
#include "kernel/filter.hpp"

#include <string>

namespace kernel::packet_filter {

namespace {

// Hook numbers of the built-in chains.
constexpr unsigned int hook_local_in = 1;
constexpr unsigned int hook_forward = 2;
constexpr unsigned int hook_local_out = 3;

// The chain keeps a plain pointer to its table, so the table must stay at the same address while
// the chain lives. The caller still has to add the chain to the table's list and name index.
std::unique_ptr<chain> builtin(table &t, const char *name, unsigned int hook) {
  auto c = std::make_unique<chain>();
  c->name = name;
  c->hook = static_cast<int>(hook);
  c->policy = NF_ACCEPT;
  c->owner = &t;
  c->slot = take_slot(t);
  // One bit per hook number: forward, hook 2, gives 1u << 2 = 4.
  c->hooks = 1u << hook;
  return c;
}

// Takes no lock itself; the host functions below hold the filter's lock around it.
const rule *find_rule(const std::string &table_name, const std::string &chain_name,
                      std::size_t index) {
  const chain *c = find_chain(table_name, chain_name);
  // The index counts from 0, so an empty chain refuses even index 0.
  if (c == nullptr || index >= c->rules.size())
    return nullptr;
  return c->rules[index].get();
}

} // namespace

// Built on first use and never deleted, so it stays usable while other static objects are
// destroyed at exit.
filter_state &filter() {
  static auto *const state = new filter_state{};
  return *state;
}

table *find_table(const std::string &name) {
  for (const auto &t : filter().tables)
    if (t->name == name)
      return t.get();
  return nullptr;
}

// The index holds plain pointers to chains that the table's list owns, so an entry must not
// outlive its chain. Using find, not operator[], keeps a failed lookup from adding a null entry.
chain *find_chain(table &t, const std::string &name) {
  auto found = t.by_name.find(name);
  return found == t.by_name.end() ? nullptr : found->second;
}

chain *find_chain(const std::string &table_name, const std::string &chain_name) {
  table *t = find_table(table_name);
  return t == nullptr ? nullptr : find_chain(*t, chain_name);
}

} // namespace kernel::packet_filter

namespace kernel {

namespace pf = kernel::packet_filter;

// A missing table or chain gives 0, the same answer as an empty chain.
std::size_t rule_count(const std::string &table_name, const std::string &chain_name) {
  const std::lock_guard hold(pf::filter().lock);
  const pf::chain *c = pf::find_chain(table_name, chain_name);
  return c == nullptr ? 0 : c->rules.size();
}

counters rule_counters(const std::string &table_name, const std::string &chain_name,
                       std::size_t index) {
  const std::lock_guard hold(pf::filter().lock);
  const pf::rule *r = pf::find_rule(table_name, chain_name, index);
  return r == nullptr ? counters{} : r->count.sum();
}

counters policy_counters(const std::string &table_name, const std::string &chain_name) {
  const std::lock_guard hold(pf::filter().lock);
  const pf::chain *c = pf::find_chain(table_name, chain_name);
  return c == nullptr ? counters{} : c->policy_count.sum();
}

// The lock covers the lookup alone; it is released on return and does not guard what the pointer
// refers to.
const void *target_data(const std::string &table_name, const std::string &chain_name,
                        std::size_t index) {
  const std::lock_guard hold(pf::filter().lock);
  const pf::rule *r = pf::find_rule(table_name, chain_name, index);
  return r == nullptr ? nullptr : r->target_data;
}

const void *match_data(const std::string &table_name, const std::string &chain_name,
                       std::size_t index, std::size_t match) {
  const std::lock_guard hold(pf::filter().lock);
  const pf::rule *r = pf::find_rule(table_name, chain_name, index);
  if (r == nullptr || match >= r->matches.size())
    return nullptr;
  return r->matches[match].data;
}

} // namespace kernel

namespace kernel {

// Forgets every registration and rule without running any destroy (the
// modules they belong to are gone with the earlier boot), and sets up the
// filter table with its built-in chains, policy ACCEPT.
void reset_filter() {
  using namespace packet_filter;
  filter_state &f = filter();
  const std::lock_guard hold(f.lock);
  f.matches.clear();
  f.targets.clear();
  f.tables.clear();
  auto t = std::make_unique<table>();
  t->name = kernel::filter_table;
  t->chains.push_back(builtin(*t, kernel::input_chain, hook_local_in));
  t->chains.push_back(builtin(*t, kernel::forward_chain, hook_forward));
  t->chains.push_back(builtin(*t, kernel::output_chain, hook_local_out));
  for (const auto &c : t->chains)
    t->by_name.emplace(c->name, c.get());
  publish(*t);
  f.tables.push_back(std::move(t));
}

// Built-in chains are not counted, so a freshly reset filter gives an empty string. Two matches
// and three rules give two lines, with no line for targets.
std::string filter_leftovers() {
  packet_filter::filter_state &f = packet_filter::filter();
  const std::lock_guard hold(f.lock);
  std::size_t rules = 0;
  for (const auto &t : f.tables)
    for (const auto &c : t->chains)
      rules += c->rules.size();
  std::string out;
  if (!f.matches.empty())
    out += std::to_string(f.matches.size()) + " registered matches\n";
  if (!f.targets.empty())
    out += std::to_string(f.targets.size()) + " registered targets\n";
  if (rules > 0)
    out += std::to_string(rules) + " rules installed\n";
  return out;
}

} // namespace kernel
