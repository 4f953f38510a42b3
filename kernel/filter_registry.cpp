// The packet filter's registered matches and targets, by name, family and
// revision.
#include "kernel/filter.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kernel::packet_filter {

namespace {

// Bounded by the array's size, so a registered name that fills the array without a terminating
// zero is still compared without reading past it.
bool same_name(const char (&reg)[XT_FUNCTION_MAXNAMELEN - 1], const char *name) {
  return std::strncmp(reg, name, sizeof reg) == 0;
}

template <typename Reg>
Reg *find_extension(const std::vector<Reg *> &regs, const std::string &name) {
  Reg *best = nullptr;
  // strncmp stops at the array's size, so a longer name could pass for a registered one that
  // equals its beginning; it is refused here.
  if (name.size() >= sizeof(best->name))
    return nullptr;
  // The order of registration does not matter: of revisions 0, 2 and 1 under one name, revision 2
  // is picked.
  for (Reg *r : regs)
    if (r->family == AF_INET && same_name(r->name, name.c_str()) &&
        (best == nullptr || r->revision > best->revision))
      best = r;
  return best;
}

// Compares by value, not by address: a second record with the same name, family and revision
// counts as registered, while another revision of it does not.
template <typename Reg> bool registered(const std::vector<Reg *> &regs, const Reg *reg) {
  return std::any_of(regs.begin(), regs.end(), [reg](const Reg *r) {
    return same_name(r->name, reg->name) && r->family == reg->family &&
           r->revision == reg->revision;
  });
}

template <typename Reg> void unregister(std::vector<Reg *> &regs, Reg *reg, const char *what) {
  const auto it = std::find(regs.begin(), regs.end(), reg);
  if (it == regs.end())
    kernel::panic("%s of %.*s, which is not registered", what, static_cast<int>(sizeof reg->name),
                  reg->name);
  regs.erase(it);
}

// Needs the filter's lock. Walking the chains is enough, because a rule taken out of them has its
// destroys run before the change that removed it releases that lock.
bool in_use(const xt_match *reg) {
  for (const auto &t : filter().tables)
    for (const auto &c : t->chains)
      for (const auto &r : c->rules)
        for (const bound_match &m : r->matches)
          if (m.reg == reg)
            return true;
  return false;
}

bool in_use(const xt_target *reg) {
  for (const auto &t : filter().tables)
    for (const auto &c : t->chains)
      for (const auto &r : c->rules)
        if (r->target == reg)
          return true;
  return false;
}

} // namespace

// Takes no lock itself: append_rule gets here with the filter's lock held, and a std::mutex must
// not be locked twice by one thread.
xt_match *find_match(const std::string &name) {
  return find_extension(filter().matches, name);
}

xt_target *find_target(const std::string &name) {
  return find_extension(filter().targets, name);
}

} // namespace kernel::packet_filter

namespace pf = kernel::packet_filter;

int xt_register_match(xt_match *match) {
  if (kernel::should_fail(kernel::service::xt_register_match))
    return -kernel::error::nomem;
  const std::lock_guard hold(pf::filter().lock);
  if (pf::registered(pf::filter().matches, match))
    return -kernel::error::exist;
  pf::filter().matches.push_back(match);
  return 0;
}

// Unregistering a match that is not registered, or that a rule still uses,
// stops the kernel: either would leave the filter with a dangling record.
void xt_unregister_match(xt_match *match) {
  const std::lock_guard hold(pf::filter().lock);
  if (pf::in_use(match))
    kernel::panic("xt_unregister_match of %.*s, which a rule still uses",
                  static_cast<int>(sizeof match->name), match->name);
  pf::unregister(pf::filter().matches, match, "xt_unregister_match");
}

int xt_register_target(xt_target *target) {
  if (kernel::should_fail(kernel::service::xt_register_target))
    return -kernel::error::nomem;
  const std::lock_guard hold(pf::filter().lock);
  if (pf::registered(pf::filter().targets, target))
    return -kernel::error::exist;
  pf::filter().targets.push_back(target);
  return 0;
}

void xt_unregister_target(xt_target *target) {
  const std::lock_guard hold(pf::filter().lock);
  if (pf::in_use(target))
    kernel::panic("xt_unregister_target of %.*s, which a rule still uses",
                  static_cast<int>(sizeof target->name), target->name);
  pf::unregister(pf::filter().targets, target, "xt_unregister_target");
}
