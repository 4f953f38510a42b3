// The IPv4 packet filter: registered matches and targets, tables of chains
// of rules, installing and removing rules with their checks and destroys,
// and the traversal of a chain for one packet.
//
// Everything a packet needs is resolved when a rule is installed: the
// registrations, the filter's own copy of the rule data, the chain a jump
// leads to. The traversal then walks contiguous vectors and compares no
// names.
#include "kernel/standin.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Hook numbers of the built-in chains.
constexpr unsigned int hook_local_in = 1;
constexpr unsigned int hook_forward = 2;
constexpr unsigned int hook_local_out = 3;
constexpr int no_hook = -1;

// Rule data is kept at this alignment, as the kernel keeps it.
constexpr std::size_t data_align = 8;
// Nesting of jumps that one traversal follows; deeper nesting drops the
// packet. Loops are refused when a rule is installed.
constexpr std::size_t max_depth = 64;

constexpr u16 ip_offset_mask = 0x1fff;

// The IPv4 part of an installed rule, in network byte order as packets
// carry it; the address is kept masked.
struct ipv4_entry {
  u32 src, src_mask;
  u32 dst, dst_mask;
  u8 protocol;
  bool invert_src, invert_dst, invert_protocol;
};

enum class standard : u8 { none, accept, drop, ret, jump };

struct bound_match {
  const xt_match *reg;
  void *data;
};

struct rule {
  ipv4_entry ip{};
  std::vector<bound_match> matches;
  const xt_target *target = nullptr; // none: the standard verdict applies
  void *target_data = nullptr;
  standard verdict = standard::none;
  std::size_t jump = 0; // chain index, for standard::jump
  host::counters count;
  std::unique_ptr<std::uint64_t[]> storage; // every extension's data
};

struct chain {
  std::string name;
  int hook;            // no_hook for a user chain
  unsigned int policy; // NF_ACCEPT or NF_DROP; unused in a user chain
  host::counters policy_count;
  std::vector<rule> rules;
  std::vector<std::size_t> jumps; // chain index of each jump rule here
};

struct table {
  std::string name;
  std::vector<chain> chains;
};

// The built-in chain that filter_packet last ran a packet through, by name
// and by place, so that the next packet through it is not searched for.
// Tables never move between boots; a chain keeps its place in its table.
struct resolved_chain {
  std::string table_name, chain_name;
  std::size_t table = 0, chain = 0;
  bool valid = false;
};

struct filter_state {
  std::vector<xt_match *> matches;
  std::vector<xt_target *> targets;
  std::vector<table> tables;
  resolved_chain last_packet;
};

// Made on first use and never destroyed, like the other pieces' state.
// Everything runs on the host's one thread, so the first use needs no
// guard; a packet asks for it several times.
filter_state *filter_of_host = nullptr;

filter_state &filter() {
  if (!filter_of_host)
    filter_of_host = new filter_state;
  return *filter_of_host;
}

// ---------------------------------------------------------------- lookup

bool same(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

table *find_table(const std::string &name) {
  for (table &t : filter().tables)
    if (same(t.name, name))
      return &t;
  return nullptr;
}

// Index of the chain in the table, or -1.
long find_chain_index(const table &t, const std::string &name) {
  for (std::size_t i = 0; i < t.chains.size(); ++i)
    if (same(t.chains[i].name, name))
      return static_cast<long>(i);
  return -1;
}

chain *find_chain(const std::string &table_name, const std::string &chain_name) {
  table *t = find_table(table_name);
  if (t == nullptr)
    return nullptr;
  const long i = find_chain_index(*t, chain_name);
  return i < 0 ? nullptr : &t->chains[static_cast<std::size_t>(i)];
}

const rule *find_rule(const std::string &table_name, const std::string &chain_name,
                      std::size_t index) {
  const chain *c = find_chain(table_name, chain_name);
  if (c == nullptr || index >= c->rules.size())
    return nullptr;
  return &c->rules[index];
}

bool same_name(const char (&reg)[XT_FUNCTION_MAXNAMELEN - 1], const char *name) {
  return std::strncmp(reg, name, sizeof reg) == 0;
}

// The IPv4 registration of that name with the highest revision, as the
// rule tools pick it.
template <typename Reg>
Reg *find_extension(const std::vector<Reg *> &regs, const std::string &name) {
  Reg *best = nullptr;
  if (name.size() >= sizeof(best->name))
    return nullptr;
  for (Reg *r : regs)
    if (r->family == AF_INET && same_name(r->name, name.c_str()) &&
        (best == nullptr || r->revision > best->revision))
      best = r;
  return best;
}

template <typename Reg> bool registered(const std::vector<Reg *> &regs, const Reg *reg) {
  return std::any_of(regs.begin(), regs.end(), [reg](const Reg *r) {
    return same_name(r->name, reg->name) && r->family == reg->family &&
           r->revision == reg->revision;
  });
}

// ---------------------------------------------------------------- chain graph

// Whether chain `to` can be reached from chain `from` by jumps (a chain
// reaches itself).
bool reaches(const table &t, std::size_t from, std::size_t to) {
  std::vector<bool> seen(t.chains.size());
  std::vector<std::size_t> todo{from};
  while (!todo.empty()) {
    const std::size_t c = todo.back();
    todo.pop_back();
    if (c == to)
      return true;
    if (seen[c])
      continue;
    seen[c] = true;
    todo.insert(todo.end(), t.chains[c].jumps.begin(), t.chains[c].jumps.end());
  }
  return false;
}

// The hooks from which rules of chain `c` can be reached: its own for a
// built-in chain, those of the built-in chains that lead to it for a user
// chain.
unsigned int hook_mask(const table &t, std::size_t c) {
  unsigned int mask = 0;
  for (std::size_t b = 0; b < t.chains.size(); ++b)
    if (t.chains[b].hook != no_hook && reaches(t, b, c))
      mask |= 1u << t.chains[b].hook;
  return mask;
}

// ---------------------------------------------------------------- install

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

void destroy_matches(rule &r, std::size_t count) {
  for (std::size_t i = count; i-- > 0;) {
    const bound_match &m = r.matches[i];
    if (m.reg->destroy != nullptr)
      m.reg->destroy(m.reg, m.data);
    standin::module_put(m.reg->me);
  }
  r.matches.clear();
}

// Runs the destroys of an installed rule: its matches in order, then its
// target, and gives back the modules it held.
void destroy_rule(rule &r) {
  for (const bound_match &m : r.matches) {
    if (m.reg->destroy != nullptr)
      m.reg->destroy(m.reg, m.data);
    standin::module_put(m.reg->me);
  }
  if (r.target != nullptr) {
    if (r.target->destroy != nullptr)
      r.target->destroy(r.target, r.target_data);
    standin::module_put(r.target->me);
  }
}

// Looks up and checks every match in order; on a refusal the matches
// already accepted are destroyed again.
int check_matches(rule &r, const host::rule_spec &wanted, const std::vector<void *> &data,
                  const std::string &table_name, unsigned int hooks) {
  for (std::size_t i = 0; i < wanted.matches.size(); ++i) {
    const host::rule_extension &ext = wanted.matches[i];
    xt_match *reg = find_extension(filter().matches, ext.name);
    if (reg == nullptr) {
      destroy_matches(r, r.matches.size());
      return -host::error::noent;
    }
    standin::module_get(reg->me);
    if (!fits(*reg, reg->matchsize, ext.data.size(), table_name, hooks, r.ip) ||
        (reg->checkentry != nullptr &&
         !reg->checkentry(table_name.c_str(), &r.ip, reg, data[i], hooks))) {
      standin::module_put(reg->me);
      destroy_matches(r, r.matches.size());
      return -host::error::inval;
    }
    r.matches.push_back({reg, data[i]});
  }
  return 0;
}

int check_target(rule &r, const host::rule_extension &ext, void *data,
                 const std::string &table_name, unsigned int hooks) {
  xt_target *reg = find_extension(filter().targets, ext.name);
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

// Resolves a standard verdict of a rule in chain `c`: a jump must lead to
// a user chain and must not close a loop.
int resolve_verdict(rule &r, const table &t, std::size_t c, const std::string &verdict) {
  if (verdict.empty())
    r.verdict = standard::none;
  else if (verdict == "ACCEPT")
    r.verdict = standard::accept;
  else if (verdict == "DROP")
    r.verdict = standard::drop;
  else if (verdict == "RETURN")
    r.verdict = standard::ret;
  else {
    const long to = find_chain_index(t, verdict);
    if (to < 0)
      return -host::error::noent;
    r.jump = static_cast<std::size_t>(to);
    if (t.chains[r.jump].hook != no_hook)
      return -host::error::inval;
    if (reaches(t, r.jump, c))
      return -host::error::loop;
    r.verdict = standard::jump;
  }
  return 0;
}

// ---------------------------------------------------------------- traversal

struct packet_view {
  u32 saddr, daddr; // network byte order
  u8 protocol;
  int offset;           // fragment offset, in 8-byte units
  unsigned int protoff; // where the transport header starts
};

packet_view view_of(const sk_buff *skb) {
  const unsigned char *h = skb_network_header(skb);
  if (h == nullptr)
    standin::panic("filter_packet of a buffer without a network header");
  packet_view v{};
  std::memcpy(&v.saddr, h + 12, 4);
  std::memcpy(&v.daddr, h + 16, 4);
  u16 frag = 0;
  std::memcpy(&frag, h + 6, 2);
  v.protocol = h[9];
  v.offset = ntohs(frag) & ip_offset_mask;
  v.protoff = (h[0] & 0x0fu) * 4;
  return v;
}

bool ipv4_matches(const ipv4_entry &ip, const packet_view &p) {
  if (((p.saddr & ip.src_mask) != ip.src) != ip.invert_src)
    return false;
  if (((p.daddr & ip.dst_mask) != ip.dst) != ip.invert_dst)
    return false;
  if (ip.protocol != 0 && ((p.protocol != ip.protocol) != ip.invert_protocol))
    return false;
  return true;
}

bool matches_pass(const rule &r, const sk_buff *skb, const packet_view &p, bool *hotdrop) {
  for (const bound_match &m : r.matches)
    if (!m.reg->match(skb, nullptr, nullptr, m.reg, m.data, p.offset, p.protoff, hotdrop))
      return false;
  return true;
}

struct return_point {
  chain *c;
  std::size_t next;
};

unsigned int apply_policy(chain &c, const sk_buff *skb) {
  ++c.policy_count.packets;
  c.policy_count.bytes += skb->len;
  return c.policy;
}

// Runs the packet through built-in chain `start`. A match that sets the
// drop flag drops the packet once its rule is done, as in the kernel.
unsigned int traverse(table &t, chain &start, sk_buff *skb) {
  const packet_view p = view_of(skb);
  const auto hook = static_cast<unsigned int>(start.hook);
  std::array<return_point, max_depth> stack;
  std::size_t depth = 0;
  chain *c = &start;
  std::size_t i = 0;
  bool hotdrop = false;
  for (;;) {
    if (i == c->rules.size()) {
      if (depth == 0)
        return apply_policy(start, skb);
      --depth;
      c = stack[depth].c;
      i = stack[depth].next;
      continue;
    }
    rule &r = c->rules[i++];
    if (!ipv4_matches(r.ip, p))
      continue;
    if (!matches_pass(r, skb, p, &hotdrop)) {
      if (hotdrop)
        return NF_DROP;
      continue;
    }
    ++r.count.packets;
    r.count.bytes += skb->len;
    if (r.target != nullptr) {
      const unsigned int verdict =
          r.target->target(skb, nullptr, nullptr, hook, r.target, r.target_data);
      if (hotdrop)
        return NF_DROP;
      if (verdict != XT_CONTINUE)
        return verdict;
      continue;
    }
    if (hotdrop)
      return NF_DROP;
    switch (r.verdict) {
    case standard::none:
      break;
    case standard::accept:
      return NF_ACCEPT;
    case standard::drop:
      return NF_DROP;
    case standard::ret:
      if (depth == 0)
        return apply_policy(start, skb);
      --depth;
      c = stack[depth].c;
      i = stack[depth].next;
      break;
    case standard::jump:
      if (depth == max_depth)
        return NF_DROP;
      stack[depth++] = {c, i};
      c = &t.chains[r.jump];
      i = 0;
      break;
    }
  }
}

chain builtin(const char *name, unsigned int hook) {
  return chain{.name = name,
               .hook = static_cast<int>(hook),
               .policy = NF_ACCEPT,
               .policy_count = {},
               .rules = {},
               .jumps = {}};
}

// Removes rule `index` of chain `c` in table `t`, running its destroys.
void remove_rule(chain &c, std::size_t index) {
  rule &r = c.rules[index];
  if (r.target == nullptr && r.verdict == standard::jump)
    c.jumps.erase(std::find(c.jumps.begin(), c.jumps.end(), r.jump));
  destroy_rule(r);
  c.rules.erase(c.rules.begin() + static_cast<std::ptrdiff_t>(index));
}

void flush_chain(chain &c) {
  for (rule &r : c.rules)
    destroy_rule(r);
  c.rules.clear();
  c.jumps.clear();
}

template <typename Reg> void unregister(std::vector<Reg *> &regs, Reg *reg, const char *what) {
  const auto it = std::find(regs.begin(), regs.end(), reg);
  if (it == regs.end())
    standin::panic("%s of %.*s, which is not registered", what, static_cast<int>(sizeof reg->name),
                   reg->name);
  regs.erase(it);
}

bool in_use(const xt_match *reg) {
  for (const table &t : filter().tables)
    for (const chain &c : t.chains)
      for (const rule &r : c.rules)
        for (const bound_match &m : r.matches)
          if (m.reg == reg)
            return true;
  return false;
}

bool in_use(const xt_target *reg) {
  for (const table &t : filter().tables)
    for (const chain &c : t.chains)
      for (const rule &r : c.rules)
        if (r.target == reg)
          return true;
  return false;
}

} // namespace

// ---------------------------------------------------------------- registration

int xt_register_match(xt_match *match) {
  if (standin::should_fail(host::service::xt_register_match))
    return -host::error::nomem;
  if (registered(filter().matches, match))
    return -host::error::exist;
  filter().matches.push_back(match);
  return 0;
}

// Unregistering a match that is not registered, or that a rule still uses,
// stops the kernel: either would leave the filter with a dangling record.
void xt_unregister_match(xt_match *match) {
  if (in_use(match))
    standin::panic("xt_unregister_match of %.*s, which a rule still uses",
                   static_cast<int>(sizeof match->name), match->name);
  unregister(filter().matches, match, "xt_unregister_match");
}

int xt_register_target(xt_target *target) {
  if (standin::should_fail(host::service::xt_register_target))
    return -host::error::nomem;
  if (registered(filter().targets, target))
    return -host::error::exist;
  filter().targets.push_back(target);
  return 0;
}

void xt_unregister_target(xt_target *target) {
  if (in_use(target))
    standin::panic("xt_unregister_target of %.*s, which a rule still uses",
                   static_cast<int>(sizeof target->name), target->name);
  unregister(filter().targets, target, "xt_unregister_target");
}

// ---------------------------------------------------------------- hosting interface

namespace host {

int new_chain(const std::string &table_name, const std::string &chain_name) {
  table *t = find_table(table_name);
  if (t == nullptr)
    return -host::error::noent;
  if (chain_name.empty() || chain_name == "ACCEPT" || chain_name == "DROP" ||
      chain_name == "RETURN")
    return -host::error::inval;
  if (find_chain_index(*t, chain_name) >= 0)
    return -host::error::exist;
  t->chains.push_back(chain{.name = chain_name,
                            .hook = no_hook,
                            .policy = NF_ACCEPT,
                            .policy_count = {},
                            .rules = {},
                            .jumps = {}});
  return 0;
}

int set_policy(const std::string &table_name, const std::string &chain_name, unsigned int verdict) {
  chain *c = find_chain(table_name, chain_name);
  if (c == nullptr)
    return -host::error::noent;
  if (c->hook == no_hook || (verdict != NF_ACCEPT && verdict != NF_DROP))
    return -host::error::inval;
  c->policy = verdict;
  return 0;
}

// As the kernel does: the verdict and the chain graph are checked first;
// then each match is looked up, its size, table, hooks and protocol checked
// and its own check run, in order; then the same for the target.
int append_rule(const std::string &table_name, const std::string &chain_name,
                const rule_spec &wanted) {
  table *t = find_table(table_name);
  if (t == nullptr)
    return -host::error::noent;
  const long found = find_chain_index(*t, chain_name);
  if (found < 0)
    return -host::error::noent;
  const auto c = static_cast<std::size_t>(found);
  rule r;
  r.ip = ipv4_of(wanted.ip);
  if (!wanted.target) {
    if (const int err = resolve_verdict(r, *t, c, wanted.verdict); err != 0)
      return err;
  }
  const std::vector<void *> data = copy_data(r, wanted);
  const unsigned int hooks = hook_mask(*t, c);
  if (const int err = check_matches(r, wanted, data, table_name, hooks); err != 0)
    return err;
  if (wanted.target) {
    if (const int err = check_target(r, *wanted.target, data.back(), table_name, hooks); err != 0) {
      destroy_matches(r, r.matches.size());
      return err;
    }
  }
  chain &into = t->chains[c];
  if (r.target == nullptr && r.verdict == standard::jump)
    into.jumps.push_back(r.jump);
  into.rules.push_back(std::move(r));
  return 0;
}

int delete_rule(const std::string &table_name, const std::string &chain_name, std::size_t index) {
  chain *c = find_chain(table_name, chain_name);
  if (c == nullptr || index >= c->rules.size())
    return -host::error::noent;
  remove_rule(*c, index);
  return 0;
}

int flush(const std::string &table_name, const std::string &chain_name) {
  table *t = find_table(table_name);
  if (t == nullptr)
    return -host::error::noent;
  if (chain_name.empty()) {
    for (chain &c : t->chains)
      flush_chain(c);
    return 0;
  }
  const long c = find_chain_index(*t, chain_name);
  if (c < 0)
    return -host::error::noent;
  flush_chain(t->chains[static_cast<std::size_t>(c)]);
  return 0;
}

std::size_t rule_count(const std::string &table_name, const std::string &chain_name) {
  const chain *c = find_chain(table_name, chain_name);
  return c == nullptr ? 0 : c->rules.size();
}

counters rule_counters(const std::string &table_name, const std::string &chain_name,
                       std::size_t index) {
  const rule *r = find_rule(table_name, chain_name, index);
  return r == nullptr ? counters{} : r->count;
}

counters policy_counters(const std::string &table_name, const std::string &chain_name) {
  const chain *c = find_chain(table_name, chain_name);
  return c == nullptr ? counters{} : c->policy_count;
}

const void *target_data(const std::string &table_name, const std::string &chain_name,
                        std::size_t index) {
  const rule *r = find_rule(table_name, chain_name, index);
  return r == nullptr ? nullptr : r->target_data;
}

const void *match_data(const std::string &table_name, const std::string &chain_name,
                       std::size_t index, std::size_t match) {
  const rule *r = find_rule(table_name, chain_name, index);
  if (r == nullptr || match >= r->matches.size())
    return nullptr;
  return r->matches[match].data;
}

// The built-in chain of that name; stops the kernel when there is none.
static chain &packet_chain(const std::string &table_name, const std::string &chain_name) {
  filter_state &f = filter();
  resolved_chain &last = f.last_packet;
  if (last.valid && same(last.chain_name, chain_name) && same(last.table_name, table_name))
    return f.tables[last.table].chains[last.chain];
  table *t = find_table(table_name);
  const long i = t == nullptr ? -1 : find_chain_index(*t, chain_name);
  chain *c = i < 0 ? nullptr : &t->chains[static_cast<std::size_t>(i)];
  if (c == nullptr || c->hook == no_hook)
    standin::panic("filter_packet through %s/%s, which is no built-in chain", table_name.c_str(),
                   chain_name.c_str());
  last = {table_name, chain_name, static_cast<std::size_t>(t - f.tables.data()),
          static_cast<std::size_t>(i), true};
  return *c;
}

unsigned int filter_packet(const std::string &table_name, const std::string &chain_name,
                           sk_buff *skb) {
  chain *c = &packet_chain(table_name, chain_name);
  filter_state &f = filter();
  table *t = &f.tables[f.last_packet.table];
  standin::enter_bottom_half();
  const unsigned int verdict = traverse(*t, *c, skb);
  standin::leave_bottom_half();
  return verdict;
}

} // namespace host

// ---------------------------------------------------------------- boot

namespace standin {

// Forgets every registration and rule without running any destroy (the
// modules they belong to are gone with the earlier boot), and sets up the
// table "filter" with its built-in chains, policy ACCEPT.
void reset_filter() {
  filter_state &f = filter();
  f.matches.clear();
  f.targets.clear();
  f.tables.clear();
  f.last_packet = {};
  table t{.name = "filter", .chains = {}};
  t.chains.push_back(builtin("INPUT", hook_local_in));
  t.chains.push_back(builtin("FORWARD", hook_forward));
  t.chains.push_back(builtin("OUTPUT", hook_local_out));
  f.tables.push_back(std::move(t));
}

std::string filter_leftovers() {
  const filter_state &f = filter();
  std::size_t rules = 0;
  for (const table &t : f.tables)
    for (const chain &c : t.chains)
      rules += c.rules.size();
  std::string out;
  if (!f.matches.empty())
    out += std::to_string(f.matches.size()) + " registered matches\n";
  if (!f.targets.empty())
    out += std::to_string(f.targets.size()) + " registered targets\n";
  if (rules > 0)
    out += std::to_string(rules) + " rules installed\n";
  return out;
}

} // namespace standin
