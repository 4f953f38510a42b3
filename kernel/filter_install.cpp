// Installing and removing the packet filter's rules and chains: every
// check of a rule before it is installed, the destroys when it goes, and
// the jumps between chains, which never form a loop.
#include "kernel/filter.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kernel::packet_filter {

namespace {

// Rule data is kept at this alignment, as the kernel keeps it.
constexpr std::size_t data_align = 8;

bool reserved_name(const std::string &name) {
  return name.empty() || name == "ACCEPT" || name == "DROP" || name == "RETURN";
}

// ---------------------------------------------------------------- chain graph

// Chains whose height a new jump raises, with their new heights.
using heights = std::unordered_map<chain *, unsigned int>;

// Whether chain `to` can be reached from chain `from` by jumps (a chain
// reaches itself). Walks only the chains below `from`, each once.
bool reaches(const chain *from, const chain *to) {
  std::unordered_set<const chain *> seen{from};
  std::vector<const chain *> todo{from};
  while (!todo.empty()) {
    const chain *c = todo.back();
    todo.pop_back();
    if (c == to)
      return true;
    for (const chain *next : c->jumps)
      if (seen.insert(next).second)
        todo.push_back(next);
  }
  return false;
}

unsigned int capped(unsigned int height) {
  return std::min(height, max_depth + 1);
}

// The heights that the chains above `from` take once `from` jumps to `to`,
// for those that grow. Heights stop at max_depth + 1, so that a chain grows
// a bounded number of times and installing rules stays linear.
heights raised_heights(chain *from, const chain *to) {
  heights raised;
  std::vector<std::pair<chain *, unsigned int>> todo{{from, capped(to->height + 1)}};
  while (!todo.empty()) {
    auto [c, height] = todo.back();
    todo.pop_back();
    auto known = raised.find(c);
    if (height <= (known == raised.end() ? c->height : known->second))
      continue;
    raised[c] = height;
    for (chain *caller : c->callers)
      todo.emplace_back(caller, capped(height + 1));
  }
  return raised;
}

// Whether a packet entering a built-in chain could then nest more than
// max_depth jumps.
bool nests_too_deep(const heights &raised) {
  return std::any_of(raised.begin(), raised.end(), [](const auto &raise) {
    return raise.first->hook != no_hook && raise.second > max_depth;
  });
}

// Adds `hooks` to chain `start` and to every chain below it. A chain that
// holds them already has them below it too, so the walk stops there.
void pass_hooks_down(chain *start, unsigned int hooks) {
  std::vector<chain *> todo{start};
  while (!todo.empty()) {
    chain *c = todo.back();
    todo.pop_back();
    if ((c->hooks | hooks) == c->hooks)
      continue;
    c->hooks |= hooks;
    todo.insert(todo.end(), c->jumps.begin(), c->jumps.end());
  }
}

void link_jump(chain &from, chain &to, const heights &raised) {
  from.jumps.push_back(&to);
  to.callers.push_back(&from);
  for (const auto &[c, height] : raised)
    c->height = height;
  pass_hooks_down(&to, from.hooks);
}

void unlink_jump(chain &from, chain &to) {
  from.jumps.erase(std::find(from.jumps.begin(), from.jumps.end(), &to));
  to.callers.erase(std::find(to.callers.begin(), to.callers.end(), &from));
}

// Every chain's height, from the jumps there are (the graph has no loop).
void recount_heights(table &t) {
  std::unordered_set<const chain *> done;
  for (const auto &owned : t.chains) {
    std::vector<std::pair<chain *, std::size_t>> todo;
    if (!done.contains(owned.get()))
      todo.emplace_back(owned.get(), 0);
    while (!todo.empty()) {
      auto &[c, next] = todo.back();
      if (next < c->jumps.size()) {
        chain *below = c->jumps[next++];
        if (!done.contains(below))
          todo.emplace_back(below, 0);
        continue;
      }
      c->height = 0;
      for (const chain *below : c->jumps)
        c->height = std::max(c->height, capped(below->height + 1));
      done.insert(c);
      todo.pop_back();
    }
  }
}

// Once a jump is gone: the hooks and heights of every chain afresh.
void recount_graph(table &t) {
  for (const auto &c : t.chains)
    c->hooks = c->hook == no_hook ? 0 : 1u << c->hook;
  for (const auto &c : t.chains)
    if (c->hook != no_hook)
      for (chain *below : c->jumps)
        pass_hooks_down(below, c->hooks);
  recount_heights(t);
}

// Whether a rule of the table jumps to chain `c`.
bool jumped_to(const chain *c) {
  return !c->callers.empty();
}

// ---------------------------------------------------------------- rule data

ipv4_entry ipv4_of(const kernel::ipv4_part &ip) {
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
std::vector<void *> copy_data(rule &r, const kernel::rule_spec &wanted) {
  std::size_t total = 0;
  for (const auto &m : wanted.matches)
    total += aligned(m.data.size());
  if (wanted.target)
    total += aligned(wanted.target->data.size());
  r.storage = std::make_unique<std::uint64_t[]>(std::max<std::size_t>(total, data_align) / 8);
  std::vector<void *> where;
  auto *next = reinterpret_cast<unsigned char *>(r.storage.get());
  auto place = [&](const kernel::rule_extension &ext) {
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
int check_matches(rule &r, const kernel::rule_spec &wanted, const std::vector<void *> &data,
                  const std::string &table_name, unsigned int hooks) {
  for (std::size_t i = 0; i < wanted.matches.size(); ++i) {
    const kernel::rule_extension &ext = wanted.matches[i];
    xt_match *reg = find_match(ext.name);
    if (reg == nullptr)
      return -kernel::error::noent;
    kernel::module_get(reg->me);
    if (!fits(*reg, reg->matchsize, ext.data.size(), table_name, hooks, r.ip) ||
        (reg->checkentry != nullptr &&
         !reg->checkentry(table_name.c_str(), &r.ip, reg, data[i], hooks))) {
      kernel::module_put(reg->me);
      return -kernel::error::inval;
    }
    r.matches.push_back({reg, data[i]});
  }
  return 0;
}

int check_target(rule &r, const kernel::rule_extension &ext, void *data,
                 const std::string &table_name, unsigned int hooks) {
  xt_target *reg = find_target(ext.name);
  if (reg == nullptr)
    return -kernel::error::noent;
  kernel::module_get(reg->me);
  if (!fits(*reg, reg->targetsize, ext.data.size(), table_name, hooks, r.ip) ||
      (reg->checkentry != nullptr &&
       !reg->checkentry(table_name.c_str(), &r.ip, reg, data, hooks))) {
    kernel::module_put(reg->me);
    return -kernel::error::inval;
  }
  r.target = reg;
  r.target_data = data;
  return 0;
}

// Resolves a standard verdict of a rule in chain `from`: a jump must lead
// to a user chain, must not close a loop and must not let a packet nest
// deeper than max_depth; `raised` gets the heights the jump would raise.
int resolve_verdict(rule &r, table &t, chain *from, const std::string &verdict, heights &raised) {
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
      return -kernel::error::noent;
    if (to->hook != no_hook)
      return -kernel::error::inval;
    if (reaches(to, from))
      return -kernel::error::loop;
    raised = raised_heights(from, to);
    if (nests_too_deep(raised))
      return -kernel::error::loop;
    r.jump = to;
    r.jump_slot = to->slot;
    r.verdict = standard::jump;
  }
  return 0;
}

// Checks every extension of a rule, matches in order, then the target;
// on a refusal the destroys of those already accepted run.
int check_extensions(rule &r, const kernel::rule_spec &wanted, const std::vector<void *> &data,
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

// Takes rule `index` out of chain `c`; its destroys run once it is
// unpublished.
std::unique_ptr<rule> remove_rule(chain &c, std::size_t index) {
  std::unique_ptr<rule> r = std::move(c.rules[index]);
  if (jumps(*r))
    unlink_jump(c, *r->jump);
  c.rules.erase(c.rules.begin() + static_cast<std::ptrdiff_t>(index));
  return r;
}

// Takes every rule out of chain `c`, in order, into `removed`.
void flush_chain(chain &c, std::vector<std::unique_ptr<rule>> &removed) {
  for (auto &r : c.rules) {
    if (jumps(*r))
      unlink_jump(c, *r->jump);
    removed.push_back(std::move(r));
  }
  c.rules.clear();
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
    kernel::module_put(m.reg->me);
  }
  r.matches.clear();
  if (r.target != nullptr) {
    if (r.target->destroy != nullptr)
      r.target->destroy(r.target, r.target_data);
    kernel::module_put(r.target->me);
    r.target = nullptr;
  }
}

} // namespace kernel::packet_filter

namespace kernel {

namespace pf = kernel::packet_filter;

int new_chain(const std::string &table_name, const std::string &chain_name) {
  const std::lock_guard hold(pf::filter().lock);
  pf::table *t = pf::find_table(table_name);
  if (t == nullptr)
    return -kernel::error::noent;
  if (pf::reserved_name(chain_name))
    return -kernel::error::inval;
  if (pf::find_chain(*t, chain_name) != nullptr)
    return -kernel::error::exist;
  auto c = std::make_unique<pf::chain>();
  c->name = chain_name;
  c->hook = pf::no_hook;
  c->policy = NF_ACCEPT;
  c->owner = t;
  c->slot = pf::take_slot(*t);
  t->chains.push_back(std::move(c));
  t->by_name.emplace(chain_name, t->chains.back().get());
  pf::publish(*t);
  return 0;
}

int rename_chain(const std::string &table_name, const std::string &from, const std::string &to) {
  const std::lock_guard hold(pf::filter().lock);
  pf::table *t = pf::find_table(table_name);
  pf::chain *c = t == nullptr ? nullptr : pf::find_chain(*t, from);
  if (c == nullptr)
    return -kernel::error::noent;
  if (c->hook != pf::no_hook || pf::reserved_name(to))
    return -kernel::error::inval;
  if (pf::find_chain(*t, to) != nullptr)
    return -kernel::error::exist;
  t->by_name.erase(c->name);
  c->name = to;
  t->by_name.emplace(to, c);
  return 0;
}

int delete_chain(const std::string &table_name, const std::string &chain_name) {
  const std::lock_guard hold(pf::filter().lock);
  pf::table *t = pf::find_table(table_name);
  pf::chain *c = t == nullptr ? nullptr : pf::find_chain(*t, chain_name);
  if (c == nullptr)
    return -kernel::error::noent;
  if (c->hook != pf::no_hook)
    return -kernel::error::inval;
  if (!c->rules.empty() || pf::jumped_to(c))
    return -kernel::error::busy;
  t->by_name.erase(c->name);
  t->free_slots.push_back(c->slot);
  t->chains.erase(std::find_if(t->chains.begin(), t->chains.end(),
                               [c](const auto &owned) { return owned.get() == c; }));
  pf::publish(*t);
  return 0;
}

int set_policy(const std::string &table_name, const std::string &chain_name, unsigned int verdict) {
  const std::lock_guard hold(pf::filter().lock);
  pf::chain *c = pf::find_chain(table_name, chain_name);
  if (c == nullptr)
    return -kernel::error::noent;
  if (c->hook == pf::no_hook || (verdict != NF_ACCEPT && verdict != NF_DROP))
    return -kernel::error::inval;
  c->policy = verdict;
  pf::publish(*c->owner);
  return 0;
}

// As the kernel does: the verdict and the chain graph are checked first;
// then each match is looked up, its size, table, hooks and protocol checked
// and its own check run, in order; then the same for the target.
int append_rule(const std::string &table_name, const std::string &chain_name,
                const rule_spec &wanted) {
  const std::lock_guard hold(pf::filter().lock);
  pf::table *t = pf::find_table(table_name);
  pf::chain *into = t == nullptr ? nullptr : pf::find_chain(*t, chain_name);
  if (into == nullptr)
    return -kernel::error::noent;
  auto r = std::make_unique<pf::rule>();
  r->ip = pf::ipv4_of(wanted.ip);
  if (!pf::transport_of(wanted, r->transport))
    return -kernel::error::inval;
  pf::heights raised;
  if (!wanted.target) {
    if (const int err = pf::resolve_verdict(*r, *t, into, wanted.verdict, raised); err != 0)
      return err;
  }
  const std::vector<void *> data = pf::copy_data(*r, wanted);
  if (const int err = pf::check_extensions(*r, wanted, data, table_name, into->hooks); err != 0)
    return err;
  if (pf::jumps(*r))
    pf::link_jump(*into, *r->jump, raised);
  into->rules.push_back(std::move(r));
  pf::publish(*t);
  return 0;
}

// The rules taken out are destroyed once no packet can reach them, in the
// order in which they stood.
int delete_rule(const std::string &table_name, const std::string &chain_name, std::size_t index) {
  const std::lock_guard hold(pf::filter().lock);
  pf::table *t = pf::find_table(table_name);
  pf::chain *c = t == nullptr ? nullptr : pf::find_chain(*t, chain_name);
  if (c == nullptr || index >= c->rules.size())
    return -kernel::error::noent;
  std::vector<std::unique_ptr<pf::rule>> removed;
  removed.push_back(pf::remove_rule(*c, index));
  pf::recount_graph(*t);
  pf::publish(*t, std::move(removed));
  return 0;
}

int flush(const std::string &table_name, const std::string &chain_name) {
  const std::lock_guard hold(pf::filter().lock);
  pf::table *t = pf::find_table(table_name);
  if (t == nullptr)
    return -kernel::error::noent;
  std::vector<std::unique_ptr<pf::rule>> removed;
  if (chain_name.empty()) {
    for (const auto &c : t->chains)
      pf::flush_chain(*c, removed);
  } else {
    pf::chain *c = pf::find_chain(*t, chain_name);
    if (c == nullptr)
      return -kernel::error::noent;
    pf::flush_chain(*c, removed);
  }
  pf::recount_graph(*t);
  pf::publish(*t, std::move(removed));
  return 0;
}

} // namespace kernel
