#include "fastpath/cache.hpp"

#include "fastpath/ranges.hpp"

#include "frontend/list_snapshot.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace fastpath {

namespace {

void add(kernel::counters &to, const kernel::counters &more) {
  to.packets += more.packets;
  to.bytes += more.bytes;
}

// Entries the module's lock is held for at a time while a list is read.
constexpr std::size_t entries_per_piece = 4096;

} // namespace

cache::cache(std::unique_ptr<maps> to, std::string chain, std::uint32_t mark)
    : maps_(std::move(to)), learned_(*maps_), chain_(std::move(chain)), mark_(mark) {}

void cache::keep_time(std::int64_t origin, std::int64_t length,
                      std::function<std::uint64_t()> now) {
  tick_origin_ = origin;
  tick_length_ = length;
  learned_.keep_time(std::move(now));
}

void cache::rules_changed(const rule_set &rules, unsigned int set) {
  // Whatever fails from here on, the table in place hands every packet on.
  replacing();
  if (set != set_)
    carried_.rules = {}; // a new set's rules count from zero, as the module's do; the
                         // built-in chains' policies count on
  set_ = set;
  compiled_table next = compile(rules, chain_, mark_);
  for (auto it = lists_.begin(); it != lists_.end();) {
    if (std::find(next.lists.begin(), next.lists.end(), it->first) == next.lists.end()) {
      maps_->drop_list(it->first);
      it = lists_.erase(it);
    } else {
      ++it;
    }
  }
  table_ = std::move(next);
  held_back_.clear();
  put_lists(table_.lists);
  learned_.start(table_.learned);
  take_learned_troubles();
  put_table(table_);
}

void cache::replacing() {
  learned_.drain();
  carry_counts();
  table_.counters.clear(); // what is in place counts nothing
  compiled_table none;
  none.table.mark = mark_;
  put_table(none);
}

void cache::before_control(std::span<const std::uint32_t> ids) {
  learned_.drain(ids);
}

void cache::timers_due(std::uint32_t ahead) {
  learned_.before_timers(ahead);
}

void cache::notified(std::span<const record> records) {
  learned_.notified(records);
  take_learned_troubles();
}

void cache::look_ahead() {
  if (learned_.learning())
    notified(pending_records(pending_));
}

void cache::observed() {
  learned_.fold_once_a_tick();
  take_learned_troubles();
}

void cache::fold_renewals() {
  learned_.fold();
  take_learned_troubles();
}

void cache::take_learned_troubles() {
  for (std::string &trouble : learned_.take_troubles())
    troubles_.push_back(std::move(trouble));
}

void cache::lists_changed(std::span<const std::uint32_t> ids) {
  learned_.refill(ids);
  take_learned_troubles();
  std::vector<std::uint32_t> tested;
  for (std::uint32_t id : ids)
    if (std::find(table_.lists.begin(), table_.lists.end(), id) != table_.lists.end() &&
        std::find(tested.begin(), tested.end(), id) == tested.end())
      tested.push_back(id);
  put_lists(tested);
}

void cache::timers_ran() {
  learned_.after_timers();
  take_learned_troubles();
  if (!held_back_.empty())
    put_lists(std::vector<std::uint32_t>(held_back_.begin(), held_back_.end()));
}

// Reads lists `ids` from the module and replaces each one that differs from
// what the maps hold. A list that holds an entry a target made (left from
// a set before, since the table tests no list a target of its own set
// writes) is held back, handed on, until the sweep has removed them all:
// the sweep's removals reach no map.
//
// The module's lock is held for one piece of a list at a time; between
// the pieces nothing changes the list, since only control datagrams and the
// sweep change a list the table tests, and both run on the thread that
// reads it.
void cache::put_lists(const std::vector<std::uint32_t> &ids) {
  for (std::uint32_t id : ids) {
    const std::vector<entry_snapshot> entries = read_list(id, entries_per_piece);
    if (std::any_of(entries.begin(), entries.end(), [](const auto &e) { return e.dynamic; })) {
      if (lists_.erase(id) != 0)
        maps_->drop_list(id);
      held_back_.insert(id);
      continue;
    }
    held_back_.erase(id);
    std::vector<fp_range> merged = merge_ranges(entries);
    const auto held = lists_.find(id);
    if (held != lists_.end() && held->second.size() == merged.size() &&
        std::equal(merged.begin(), merged.end(), held->second.begin(),
                   [](const fp_range &a, const fp_range &b) {
                     return a.low == b.low && a.high == b.high;
                   }))
      continue;
    try {
      maps_->set_list(id, merged);
      lists_[id] = std::move(merged);
    } catch (const std::runtime_error &refused) {
      // A list the maps do not hold is one the program hands on.
      maps_->drop_list(id);
      lists_.erase(id);
      troubles_.emplace_back(refused.what());
    }
  }
}

void cache::put_table(const compiled_table &table) {
  try {
    compiled_table timed = table;
    timed.table.tick_origin = static_cast<std::uint64_t>(tick_origin_);
    timed.table.tick_length = static_cast<std::uint64_t>(tick_length_);
    maps_->set_table(timed);
  } catch (const std::runtime_error &refused) {
    troubles_.emplace_back(refused.what());
  }
}

// Keeps what the table in place decided before it is replaced.
void cache::carry_counts() {
  const decided_counts now = decided();
  carried_ = now;
}

decided_counts cache::decided() const {
  decided_counts out = carried_;
  const std::vector<kernel::counters> counts = maps_->counters();
  for (std::size_t slot = 0; slot < counts.size() && slot < table_.counters.size(); ++slot) {
    const counter_slot &s = table_.counters[slot];
    if (s.index)
      add(out.rules[s.line], counts[slot]);
    else
      add(out.policies[s.chain], counts[slot]);
  }
  return out;
}

std::vector<std::string> cache::take_troubles() {
  return std::exchange(troubles_, {});
}

} // namespace fastpath
