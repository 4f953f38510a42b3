// The fast path as the daemon keeps it: a cache of the module's decisions
// in the program's maps, compiled from the rule set in place and the lists
// it tests, the module staying the one source of truth.
//
//   rules_changed  a set is in place (at the start, and when a reload is
//                  over, whatever its outcome): its table is compiled, the
//                  lists it tests are read from the module and put in
//                  place, then the table is switched in by one update
//   replacing      a reload is about to install a new set: until the next
//                  rules_changed the table hands every packet on, so that
//                  no packet is decided by a set the module no longer has
//   lists_changed  a control datagram went to the module: the lists it
//                  names that the table tests are read again, and each one
//                  that changed is replaced whole
//   timers_ran     the module's timers ran: a list held back for holding
//                  entries a target made (under a set before) is read again
//
// and the learned addresses the program renews (learned.hpp) are kept
// through the same calls, and the control datagrams' and the sweep's own
// (before_control, timers_due, notified).
//
// The lists the table tests are never written on the packet path: the
// compiler hands on every test of a list that a target of the set writes,
// and a list that still holds entries a target made is held back (handed
// on) until the sweep has removed them. So only control datagrams change
// them, and the daemon sends those on its loop's thread, the thread that
// calls lists_changed right after: the lists read under the module's lock
// are the lists the module has until the next datagram.
#pragma once

#include "fastpath/compile.hpp"
#include "fastpath/learned.hpp"

#include "frontend/renewals.hpp"
#include "kernel/host.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace fastpath {

// Where the tables go: the program's maps (fastpath::program), or a test's
// record of them.
class maps {
public:
  virtual ~maps() = default;
  // Throws std::runtime_error when the kernel refuses the map.
  virtual void set_table(const compiled_table &table) = 0;
  virtual void set_list(std::uint32_t id, const std::vector<fp_range> &merged) = 0;
  virtual void drop_list(std::uint32_t id) = 0;
  // Of the table in place, by counter slot.
  [[nodiscard]] virtual std::vector<kernel::counters> counters() const = 0;
  // Puts learned addresses in, none of them in already: the program
  // renews them from then on. Returns how many went in, in order: fewer
  // than all when the kernel refuses one (the map is full), with why.
  virtual std::size_t learn(std::span<const fp_learned_key> keys, std::string &refused) = 0;
  // Takes it out: returns the last renewal it saw (1 + its tick), 0 for
  // none.
  virtual std::uint64_t forget(const fp_learned_key &key) = 0;
  // Every key in with a renewal seen, and the renewal.
  [[nodiscard]] virtual std::vector<std::pair<fp_learned_key, std::uint64_t>> renewals() const = 0;
};

// What the fast path decided on the set in place: by the rule's line in
// the rules file, and by built-in chain for the policies.
struct decided_counts {
  std::map<unsigned, kernel::counters> rules;
  std::map<std::string, kernel::counters> policies;
};

class cache {
public:
  // Compiles `chain` (the chain the queue rule feeds) for packets that
  // accepted ones carry `mark` on.
  cache(std::unique_ptr<maps> to, std::string chain, std::uint32_t mark);

  // The daemon's clock: tick n begins at `origin` + n * `length` on the
  // monotonic clock (nanoseconds), and `now` says the module's tick.
  void keep_time(std::int64_t origin, std::int64_t length, std::function<std::uint64_t()> now);

  // Set number `set` of the rule table is in place with `rules`.
  void rules_changed(const rule_set &rules, unsigned int set);
  void replacing();
  // A control datagram naming these lists is about to go to the module.
  void before_control(std::span<const std::uint32_t> ids);
  void lists_changed(std::span<const std::uint32_t> ids);
  // Timers run within `ahead` ticks.
  void timers_due(std::uint32_t ahead);
  void timers_ran();
  // The module told of these records.
  void notified(std::span<const record> records);
  // The module may have learned addresses since the last look: those its
  // next notification holds so far are read, so that their keys go in
  // before it is sent.
  void look_ahead();
  // Before an answer that shows the lists: every renewal the program saw
  // given to the module, at most once a tick; fold_renewals at once.
  void observed();
  void fold_renewals();

  [[nodiscard]] decided_counts decided() const;
  [[nodiscard]] const compiled_table &table() const { return table_; }
  [[nodiscard]] std::size_t learned_keys_in() const { return learned_.keys(); }
  // What the kernel refused since the last call, one message each; what
  // it refused is handed on.
  [[nodiscard]] std::vector<std::string> take_troubles();

private:
  void put_lists(const std::vector<std::uint32_t> &ids);
  void put_table(const compiled_table &table);
  void carry_counts();
  void take_learned_troubles();

  std::unique_ptr<maps> maps_;
  learned_keys learned_;
  pending_mark pending_;
  std::int64_t tick_origin_ = 0, tick_length_ = 0;
  std::string chain_;
  std::uint32_t mark_;
  compiled_table table_;
  unsigned int set_ = 0;
  decided_counts carried_; // of the set in place, from the tables before this one
  std::map<std::uint32_t, std::vector<fp_range>> lists_; // as the maps hold them
  std::set<std::uint32_t> held_back_;                    // tested, but handed on
  std::vector<std::string> troubles_;
};

} // namespace fastpath
