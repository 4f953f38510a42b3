// Installing and removing the packet filter's rules and chains: every
// check of a rule before it is installed, the destroys when it goes, and
// the jumps between chains, which never form a loop.
#include "kernel/filter.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace standin::packet_filter {

namespace {

// Rule data is kept at this alignment, as the kernel keeps it.
constexpr std::size_t data_align = 8;

bool reserved_name(const std::string &name) {
  return name.empty() || name == "ACCEPT" || name == "DROP" || name == "RETURN";
}

// ---------------------------------------------------------------- chain graph

// Whether chain `to` can be reached from chain `from` by jumps (a chain
// reaches itself).
bool reaches(const chain *from, const chain *to) {
  std::vector<const chain *> seen;
  std::vector<const chain *> todo{from};
  while (!todo.empty()) {
    const chain *c = todo.back();
    todo.pop_back();
    if (c == to)
      return true;
    if (std::find(seen.begin(), seen.end(), c) != seen.end())
      continue;
    seen.push_back(c);
    todo.insert(todo.end(), c->jumps.begin(), c->jumps.end());
  }
  return false;
}

// The hooks from which rules of chain `c` can be reached: its own for a
// built-in chain, those of the built-in chains that lead to it for a user
// chain.
unsigned int hook_mask(const table &t, const chain *c) {
  unsigned int mask = 0;
  for (const auto &b : t.chains)
    if (b->hook != no_hook && reaches(b.get(), c))
      mask |= 1u << b->hook;
  return mask;
}

// Whether a rule of the table jumps to chain `c`.
bool jumped_to(const table &t, const chain *c) {
  return std::any_of(t.chains.begin(), t.chains.end(), [c](const auto &from) {
    return std::find(from->jumps.begin(), from->jumps.end(), c) != from->jumps.end();
  });
}

// ---------------------------------------------------------------- rule data

ipv4_entry ipv4_of(const host::ipv4_part &ip) {
  return {.src = htonl(ip.src & ip.src_mask),
          .src_mask = htonl(ip.src_mask),
          .dst = htonl(ip.dst & ip.dst_mask),
          .dst_mask = htonl(ip.dst_mask),
          .protocol = ip.protocol,
          .invert_src = ip.invert_src,
          .invert_dst = ip.invert_dst,
          .invert_protocol = ip.invert_protocol};
}

std::size_t aligned(std::size_t size) {
  return (size + data_align - 1) & ~(data_align - 1);
}

// Copies every extension's data into one block owned by the rule; returns
// where each piece starts, matches first, then the target.
std::vector<void *> copy_data(rule &r, const host::rule_spec &wanted) {
  std::size_t total = 0;
  for (const auto &m : wanted.matches)
    total += aligned(m.data.size());
  if (wanted.target)
    total += aligned(wanted.target->data.size());
  r.storage = std::make_unique<std::uint64_t[]>(std::max<std::size_t>(total, data_align) / 8);
  std::vector<void *> where;
  auto *next = reinterpret_cast<unsigned char *>(r.storage.get());
  auto place = [&](const host::rule_extension &ext) {
    if (!ext.data.empty())
      std::memcpy(next, ext.data.data(), ext.data.size());
    where.push_back(next);
    next += aligned(ext.data.size());
  };
  for (const auto &m : wanted.matches)
    place(m);
  if (wanted.target)
    place(*wanted.target);
  return where;
}

// ---------------------------------------------------------------- checks

// What the kernel checks of every extension before its own check runs.
template <typename Reg>
bool fits(const Reg &reg, unsigned int size, std::size_t data_size, const std::string &table_name,
          unsigned int hooks, const ipv4_entry &ip) {
  if (data_size != size)
    return false;
  if (reg.table != nullptr && table_name != reg.table)
    return false;
  if (reg.hooks != 0 && (hooks & ~reg.hooks) != 0)
    return false;
  if (reg.proto != 0 && (reg.proto != ip.protocol || ip.invert_protocol))
    return false;
  return true;
}

// Looks up and checks every match in order; each accepted one joins the
// rule. On a refusal the rule keeps the matches accepted before it.
int check_matches(rule &r, const host::rule_spec &wanted, const std::vector<void *> &data,
                  const std::string &table_name, unsigned int hooks) {
  for (std::size_t i = 0; i < wanted.matches.size(); ++i) {
    const host::rule_extension &ext = wanted.matches[i];
    xt_match *reg = find_match(ext.name);
    if (reg == nullptr)
      return -host::error::noent;
    standin::module_get(reg->me);
    if (!fits(*reg, reg->matchsize, ext.data.size(), table_name, hooks, r.ip) ||
        (reg->checkentry != nullptr &&
         !reg->checkentry(table_name.c_str(), &r.ip, reg, data[i], hooks))) {
      standin::module_put(reg->me);
      return -host::error::inval;
    }
    r.matches.push_back({reg, data[i]});
  }
  return 0;
}

int check_target(rule &r, const host::rule_extension &ext, void *data,
                 const std::string &table_name, unsigned int hooks) {
  xt_target *reg = find_target(ext.name);
  if (reg == nullptr)
    return -host::error::noent;
  standin::module_get(reg->me);
  if (!fits(*reg, reg->targetsize, ext.data.size(), table_name, hooks, r.ip) ||
      (reg->checkentry != nullptr &&
       !reg->checkentry(table_name.c_str(), &r.ip, reg, data, hooks))) {
    standin::module_put(reg->me);
    return -host::error::inval;
  }
  r.target = reg;
  r.target_data = data;
  return 0;
}

// Resolves a standard verdict of a rule in chain `from`: a jump must lead
// to a user chain and must not close a loop.
int resolve_verdict(rule &r, table &t, const chain *from, const std::string &verdict) {
  if (verdict.empty())
    r.verdict = standard::none;
  else if (verdict == "ACCEPT")
    r.verdict = standard::accept;
  else if (verdict == "DROP")
    r.verdict = standard::drop;
  else if (verdict == "RETURN")
    r.verdict = standard::ret;
  else {
    chain *to = find_chain(t, verdict);
    if (to == nullptr)
      return -host::error::noent;
    if (to->hook != no_hook)
      return -host::error::inval;
    if (reaches(to, from))
      return -host::error::loop;
    r.jump = to;
    r.verdict = standard::jump;
  }
  return 0;
}

// Checks every extension of a rule, matches in order, then the target;
// on a refusal the destroys of those already accepted run.
int check_extensions(rule &r, const host::rule_spec &wanted, const std::vector<void *> &data,
                     const std::string &table_name, unsigned int hooks) {
  int err = check_matches(r, wanted, data, table_name, hooks);
  if (err == 0 && wanted.target)
    err = check_target(r, *wanted.target, data.back(), table_name, hooks);
  if (err != 0)
    destroy_extensions(r);
  return err;
}

// ---------------------------------------------------------------- removal

bool jumps(const rule &r) {
  return r.target == nullptr && r.verdict == standard::jump;
}

// Removes rule `index` of chain `c`, running its destroys.
void remove_rule(chain &c, std::size_t index) {
  rule &r = c.rules[index];
  if (jumps(r))
    c.jumps.erase(std::find(c.jumps.begin(), c.jumps.end(), r.jump));
  destroy_extensions(r);
  c.rules.erase(c.rules.begin() + static_cast<std::ptrdiff_t>(index));
}

void flush_chain(chain &c) {
  for (rule &r : c.rules)
    destroy_extensions(r);
  c.rules.clear();
  c.jumps.clear();
}

} // namespace

// One order for a rule that goes and for a rule refused half-way: the
// matches in the rule's order, then the target, each destroy before the
// reference on its module is given back. A rule refused half-way holds only
// the extensions accepted so far.
void destroy_extensions(rule &r) {
  for (const bound_match &m : r.matches) {
    if (m.reg->destroy != nullptr)
      m.reg->destroy(m.reg, m.data);
    standin::module_put(m.reg->me);
  }
  r.matches.clear();
  if (r.target != nullptr) {
    if (r.target->destroy != nullptr)
      r.target->destroy(r.target, r.target_data);
    standin::module_put(r.target->me);
    r.target = nullptr;
  }
}

} // namespace standin::packet_filter

namespace host {

namespace pf = standin::packet_filter;

int new_chain(const std::string &table_name, const std::string &chain_name) {
  pf::table *t = pf::find_table(table_name);
  if (t == nullptr)
    return -host::error::noent;
  if (pf::reserved_name(chain_name))
    return -host::error::inval;
  if (pf::find_chain(*t, chain_name) != nullptr)
    return -host::error::exist;
  t->chains.push_back(std::make_unique<pf::chain>(pf::chain{.name = chain_name,
                                                            .hook = pf::no_hook,
                                                            .policy = NF_ACCEPT,
                                                            .policy_count = {},
                                                            .rules = {},
                                                            .jumps = {}}));
  return 0;
}

int rename_chain(const std::string &table_name, const std::string &from, const std::string &to) {
  pf::table *t = pf::find_table(table_name);
  pf::chain *c = t == nullptr ? nullptr : pf::find_chain(*t, from);
  if (c == nullptr)
    return -host::error::noent;
  if (c->hook != pf::no_hook || pf::reserved_name(to))
    return -host::error::inval;
  if (pf::find_chain(*t, to) != nullptr)
    return -host::error::exist;
  c->name = to;
  return 0;
}

int delete_chain(const std::string &table_name, const std::string &chain_name) {
  pf::table *t = pf::find_table(table_name);
  pf::chain *c = t == nullptr ? nullptr : pf::find_chain(*t, chain_name);
  if (c == nullptr)
    return -host::error::noent;
  if (c->hook != pf::no_hook)
    return -host::error::inval;
  if (!c->rules.empty() || pf::jumped_to(*t, c))
    return -host::error::busy;
  t->chains.erase(std::find_if(t->chains.begin(), t->chains.end(),
                               [c](const auto &owned) { return owned.get() == c; }));
  return 0;
}

int set_policy(const std::string &table_name, const std::string &chain_name, unsigned int verdict) {
  pf::chain *c = pf::find_chain(table_name, chain_name);
  if (c == nullptr)
    return -host::error::noent;
  if (c->hook == pf::no_hook || (verdict != NF_ACCEPT && verdict != NF_DROP))
    return -host::error::inval;
  c->policy = verdict;
  return 0;
}

// As the kernel does: the verdict and the chain graph are checked first;
// then each match is looked up, its size, table, hooks and protocol checked
// and its own check run, in order; then the same for the target.
int append_rule(const std::string &table_name, const std::string &chain_name,
                const rule_spec &wanted) {
  pf::table *t = pf::find_table(table_name);
  pf::chain *into = t == nullptr ? nullptr : pf::find_chain(*t, chain_name);
  if (into == nullptr)
    return -host::error::noent;
  pf::rule r;
  r.ip = pf::ipv4_of(wanted.ip);
  if (!wanted.target) {
    if (const int err = pf::resolve_verdict(r, *t, into, wanted.verdict); err != 0)
      return err;
  }
  const std::vector<void *> data = pf::copy_data(r, wanted);
  const unsigned int hooks = pf::hook_mask(*t, into);
  if (const int err = pf::check_extensions(r, wanted, data, table_name, hooks); err != 0)
    return err;
  if (pf::jumps(r))
    into->jumps.push_back(r.jump);
  into->rules.push_back(std::move(r));
  return 0;
}

int delete_rule(const std::string &table_name, const std::string &chain_name, std::size_t index) {
  pf::chain *c = pf::find_chain(table_name, chain_name);
  if (c == nullptr || index >= c->rules.size())
    return -host::error::noent;
  pf::remove_rule(*c, index);
  return 0;
}

int flush(const std::string &table_name, const std::string &chain_name) {
  pf::table *t = pf::find_table(table_name);
  if (t == nullptr)
    return -host::error::noent;
  if (chain_name.empty()) {
    for (const auto &c : t->chains)
      pf::flush_chain(*c);
    return 0;
  }
  pf::chain *c = pf::find_chain(*t, chain_name);
  if (c == nullptr)
    return -host::error::noent;
  pf::flush_chain(*c);
  return 0;
}

} // namespace host
