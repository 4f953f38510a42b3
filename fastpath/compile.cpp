#include "fastpath/compile.hpp"

#include "xt/match.hpp"
#include "xt/target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace fastpath {

namespace {

// Whether a rule tests the transport header (ports, TCP flags, ICMP type,
// or only reads it, which drops a header cut short) or the interfaces: the
// table tests none of these, so such a rule is handed on.
bool tests_transport(const kernel::transport_part &t) {
  return t.header || t.sport || t.dport || t.multiport.side != kernel::port_side::none ||
         t.tcp_flags || t.icmp || !t.in.name.empty() || !t.out.name.empty();
}

// Every field of a rule's IPv4 part is one the table tests: a field added
// there must be compiled or handed on before the fast path may decide.
static_assert(sizeof(kernel::ipv4_part) == 20,
              "compile the new field of the IPv4 part, or hand it on");

constexpr const char *match_name = "veskorin";
constexpr const char *target_name = "VESKORIN";

// The ticks a renewal gives, as the target reckons them when installed.
std::uint32_t renewal_ticks(std::uint32_t seconds) {
  return std::min(seconds, VESKORIN_TIMEOUT_MAX) * HZ;
}

template <typename Info> Info info_of(const kernel::rule_extension &e) {
  Info info{};
  if (e.data.size() == sizeof(Info))
    std::memcpy(&info, e.data.data(), sizeof(Info));
  return info;
}

// Where a lead of an entry goes, to be set once the place it leads to is
// known.
struct lead {
  std::size_t entry;
  bool on_match;
};

class compiler {
public:
  compiler(const rule_set &rules, std::uint32_t mark) : rules_(rules) {
    out_.table.mark = mark;
    out_.rules.resize(rules.rules.size());
    for (std::size_t i = 0; i < rules.rules.size(); ++i) {
      const rule_line &r = rules.rules[i];
      out_.rules[i] = {r.line, r.chain, treatment::unreached, ""};
      by_chain_[r.chain].push_back(i);
      if (r.request.target && r.request.target->name == target_name) {
        const auto info = info_of<veskorin_target_info>(*r.request.target);
        written_.insert(info.id);
        renewals_[info.id].insert(renewal_ticks(info.timeout));
      }
    }
  }

  compiled_table run(const std::string &chain) {
    out_.table.policy = policy_of(chain);
    out_.table.policy_counter = slot_of(chain, std::nullopt);
    std::vector<lead> returns;
    std::vector<std::string> stack;
    emit_chain(chain, stack, returns);
    const std::size_t end = count_;
    point(returns, end);
    out_.table.count = static_cast<std::uint32_t>(count_);
    if (!truncated_)
      for (std::size_t i = 0; i < count_; ++i) {
        fp_entry &e = out_.table.entries[i];
        if (e.on_match == end)
          e.on_match = FP_END;
        if (e.on_miss == end)
          e.on_miss = FP_END;
      }
    out_.lists.assign(read_.begin(), read_.end());
    return std::move(out_);
  }

private:
  [[nodiscard]] std::uint32_t policy_of(const std::string &chain) const {
    for (const chain_declaration &c : rules_.chains)
      if (c.name == chain && c.policy == "DROP")
        return FP_DROP;
    return FP_ACCEPT;
  }

  // The slot of a rule or a policy; FP_MAX_COUNTERS once they are all taken.
  std::uint16_t slot_of(const std::string &chain, std::optional<std::size_t> index,
                        unsigned line = 0) {
    auto key = std::make_pair(chain, index ? *index + 1 : 0);
    if (auto found = slots_.find(key); found != slots_.end())
      return found->second;
    if (out_.counters.size() == FP_MAX_COUNTERS)
      return FP_MAX_COUNTERS;
    const auto slot = static_cast<std::uint16_t>(out_.counters.size());
    out_.counters.push_back({chain, line, index});
    slots_.emplace(key, slot);
    return slot;
  }

  void point(const std::vector<lead> &leads, std::size_t to) {
    for (const lead &l : leads) {
      fp_entry &e = out_.table.entries[l.entry];
      (l.on_match ? e.on_match : e.on_miss) = static_cast<std::uint16_t>(to);
    }
  }

  void decide(std::size_t rule, treatment what, std::string why) {
    rule_decision &d = out_.rules[rule];
    if (d.what == treatment::handed_on)
      return; // the first reason stands
    d.what = what;
    d.why = std::move(why);
  }

  // Emits the rules of `chain`; `returns` receives the leads of its RETURNs,
  // which go past its end.
  void emit_chain(const std::string &chain, std::vector<std::string> &stack,
                  std::vector<lead> &returns) {
    stack.push_back(chain);
    const auto rules = by_chain_.find(chain);
    if (rules != by_chain_.end())
      for (std::size_t index = 0; index < rules->second.size(); ++index)
        emit_rule(rules->second[index], index, stack, returns);
    stack.pop_back();
  }

  void emit_rule(std::size_t number, std::size_t index, std::vector<std::string> &stack,
                 std::vector<lead> &returns) {
    const rule_line &line = rules_.rules[number];
    const std::uint16_t slot = slot_of(line.chain, index, line.line);
    if (count_ == FP_MAX_ENTRIES || slot == FP_MAX_COUNTERS) {
      truncated_ = true;
      decide(number, treatment::handed_on,
             fmt::format("past the {} entries or {} rules the program holds", FP_MAX_ENTRIES,
                         FP_MAX_COUNTERS));
      return;
    }
    const std::size_t at = count_++;
    fp_entry &e = out_.table.entries[at];
    e.counter = slot;
    std::string why = tests_of(line.request, e);
    const kernel::rule_spec &asked = line.request;
    if (asked.target && asked.target->name == target_name) {
      const std::string refused = learn(info_of<veskorin_target_info>(*asked.target), e, at);
      if (why.empty())
        why = refused;
    } else if (asked.target) {
      e.action = FP_QUEUE;
      why = fmt::format("target {} is not compiled", asked.target->name);
    } else if (asked.verdict == "ACCEPT") {
      e.action = FP_ACCEPT;
    } else if (asked.verdict == "DROP") {
      e.action = FP_DROP;
    } else if (asked.verdict == "RETURN") {
      e.action = FP_NEXT;
      returns.push_back({at, true});
    } else if (asked.verdict.empty()) {
      e.action = FP_NEXT;
      e.on_match = static_cast<std::uint16_t>(at + 1);
    } else if (!rules_.has_chain(asked.verdict)) {
      e.action = FP_QUEUE;
      why = fmt::format("jump to {}, a chain the set does not declare", asked.verdict);
    } else if (std::find(stack.begin(), stack.end(), asked.verdict) != stack.end()) {
      e.action = FP_QUEUE;
      why = fmt::format("jump to {} makes a loop", asked.verdict);
    } else {
      decide(number, why.empty() ? treatment::compiled : treatment::handed_on, why);
      e.action = FP_NEXT;
      e.on_match = static_cast<std::uint16_t>(at + 1);
      std::vector<lead> inner;
      emit_chain(asked.verdict, stack, inner);
      point(inner, count_);
      out_.table.entries[at].on_miss = static_cast<std::uint16_t>(count_);
      return;
    }
    e.on_miss = static_cast<std::uint16_t>(at + 1);
    decide(number, why.empty() ? treatment::compiled : treatment::handed_on, why);
  }

  // Makes the entry at `at` the learning target of `info`; returns why the
  // program cannot renew its list, or "".
  std::string learn(const veskorin_target_info &info, fp_entry &e, std::size_t at) {
    const std::set<std::uint32_t> &lengths = renewals_.at(info.id);
    if (lengths.size() > 1 || *lengths.begin() == 0) {
      e.action = FP_QUEUE;
      return lengths.size() > 1
                 ? fmt::format("target {} renews list {} for more than one length of time",
                               target_name, info.id)
                 : fmt::format("target {} learns into list {} for ever", target_name, info.id);
    }
    e.action = FP_LEARN;
    e.learn_list = info.id;
    e.learn_dst = info.dir != 0 ? 1 : 0;
    e.on_match = static_cast<std::uint16_t>(at + 1);
    out_.learned[info.id] = *lengths.begin();
    return "";
  }

  // Fills the entry's tests; returns why the program cannot make them all,
  // or "".
  std::string tests_of(const kernel::rule_spec &asked, fp_entry &e) {
    e.src = asked.ip.src & asked.ip.src_mask;
    e.src_mask = asked.ip.src_mask;
    e.dst = asked.ip.dst & asked.ip.dst_mask;
    e.dst_mask = asked.ip.dst_mask;
    e.protocol = asked.ip.protocol;
    e.invert_src = asked.ip.invert_src;
    e.invert_dst = asked.ip.invert_dst;
    e.invert_protocol = asked.ip.invert_protocol;
    std::string why;
    if (tests_transport(asked.transport)) {
      e.unknown = 1;
      why = "a port, TCP flag, ICMP type or interface test is not compiled";
    }
    for (const kernel::rule_extension &m : asked.matches) {
      if (m.name != match_name) {
        e.unknown = 1;
        if (why.empty())
          why = fmt::format("match {} is not compiled", m.name);
        continue;
      }
      const auto info = info_of<veskorin_match_info>(m);
      if (!list_test(info.src_id, (info.flags & VESKORIN_INV_SRC) != 0, e.src_list,
                     e.invert_src_list, why) ||
          !list_test(info.dst_id, (info.flags & VESKORIN_INV_DST) != 0, e.dst_list,
                     e.invert_dst_list, why))
        e.unknown = 1;
    }
    return why;
  }

  // Sets one list test of an entry; false when the program cannot make it.
  // A second match on the same side is one the table has no room for.
  bool list_test(std::uint32_t id, bool invert, std::uint32_t &slot, std::uint8_t &inverted,
                 std::string &why) {
    if (id == 0)
      return true;
    if (written_.contains(id)) {
      if (why.empty())
        why = fmt::format("tests list {}, which a {} target writes", id, target_name);
      return false;
    }
    if (slot != 0) {
      if (why.empty())
        why = "a second list test on one side is not compiled";
      return false;
    }
    slot = id;
    inverted = invert;
    read_.insert(id);
    return true;
  }

  const rule_set &rules_;
  compiled_table out_;
  std::map<std::string, std::vector<std::size_t>> by_chain_;  // rule numbers by chain
  std::set<std::uint32_t> written_;                           // lists a target writes
  std::map<std::uint32_t, std::set<std::uint32_t>> renewals_; // ticks, by list written
  std::set<std::uint32_t> read_;                              // lists the table tests
  std::map<std::pair<std::string, std::size_t>, std::uint16_t> slots_;
  std::size_t count_ = 0;
  bool truncated_ = false;
};

} // namespace

compiled_table compile(const rule_set &rules, const std::string &chain, std::uint32_t mark) {
  return compiler(rules, mark).run(chain);
}

const char *treatment_name(treatment t) {
  switch (t) {
  case treatment::compiled:
    return "compiled";
  case treatment::handed_on:
    return "handed on";
  case treatment::unreached:
    break;
  }
  return "not reached";
}

} // namespace fastpath
