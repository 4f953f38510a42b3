// The learned addresses that the program renews in place, kept as the
// module holds them. The program renews only an address whose key is in
// the map, and the module must learn every other; so a key goes in only
// once the module holds the address as learned, and comes out before
// anything can take the entry away, with the last renewal it saw given to
// the module's entry first:
//
//   a control datagram   the keys of the lists it names come out before it
//                        is sent and go back in after, as the lists then are
//   the sweep            before a sweep runs, the keys of the entries that
//                        could expire by then come out; those still there
//                        after it go back in
//   a reload             every key comes out before the new set installs
//
// All of these, and the notifications that tell of learned entries, run
// on the daemon's loop thread, which is also the only one that removes
// entries. Everything the program saw reaches the module's entries (fold)
// before the sweep and before every answer that shows them.
//
// A renewal gives the entry the expiry tick its packet's tick gives, and
// an entry keeps a later expiry than that: within one set every renewal
// of a list the table learns into is for the same time, so the later
// expiry is the later renewal's. A list that may hold entries of another
// length (learned under a set before) is held back, its renewals left to
// the module, until every such entry has expired or been renewed.
#pragma once

#include "fastpath/layout.h"

#include "frontend/records.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace fastpath {

class maps;

class learned_keys {
public:
  explicit learned_keys(maps &to) : maps_(to) {}

  // The daemon's tick now, the clock of the program's renewals.
  void keep_time(std::function<std::uint64_t()> now) { now_ = std::move(now); }

  // The set in place learns into `lists` (renewal ticks by list id); every
  // key is out.
  void start(const std::map<std::uint32_t, std::uint32_t> &lists);
  // Every key out, its renewal given to the module.
  void drain();
  // The keys of these lists out, before a control datagram names them.
  void drain(std::span<const std::uint32_t> ids);
  // The keys of these lists in again, as the module now holds them.
  void refill(std::span<const std::uint32_t> ids);
  // The module told of these records: keys in for what it learned.
  void notified(std::span<const record> records);
  // Timers run within `ahead` ticks: if the sweep is among them, the keys
  // that it could remove come out.
  void before_timers(std::uint32_t ahead);
  void after_timers();
  // Every renewal seen given to the module.
  void fold();
  // As fold, at most once a tick.
  void fold_once_a_tick();

  [[nodiscard]] std::size_t keys() const;
  // Whether the set in place learns into a list the program renews.
  [[nodiscard]] bool learning() const { return lists_.size() > held_.size(); }
  [[nodiscard]] std::vector<std::string> take_troubles() { return std::exchange(troubles_, {}); }

private:
  void fill(std::uint32_t id);
  void put_in(std::uint32_t id, std::span<const std::uint32_t> addresses);
  void take_out(std::uint32_t id, std::span<const std::uint32_t> addresses);
  void end_holds();
  [[nodiscard]] std::uint64_t now() const { return now_ ? now_() : 0; }

  maps &maps_;
  std::function<std::uint64_t()> now_;
  std::map<std::uint32_t, std::uint32_t> lists_;              // learned into: renewal ticks
  std::map<std::uint32_t, std::uint64_t> held_;               // held back until the tick
  std::map<std::uint32_t, std::set<std::uint32_t>> in_;       // the keys in the map
  std::map<std::uint32_t, std::vector<std::uint32_t>> taken_; // before the sweep
  std::uint64_t folded_at_ = 0;
  bool folded_ = false;
  bool full_ = false; // the kernel refused a key: none goes in until one comes out
  std::vector<std::string> troubles_;
};

} // namespace fastpath
