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

// Collects the entries of the lists asked for, as they are read.
class wanted_lists final : public list_visitor {
public:
  explicit wanted_lists(const std::vector<std::uint32_t> &ids) : ids_(ids.begin(), ids.end()) {}

  void list(u32 id, u32 /*count*/, std::size_t entries) override {
    current_ = ids_.contains(id) ? &found[id] : nullptr;
    if (current_ != nullptr)
      current_->reserve(entries);
  }
  void entry(const entry_snapshot &e) override {
    if (current_ != nullptr)
      current_->push_back(e);
  }

  std::map<std::uint32_t, std::vector<entry_snapshot>> found;

private:
  std::set<std::uint32_t> ids_;
  std::vector<entry_snapshot> *current_ = nullptr;
};

} // namespace

cache::cache(std::unique_ptr<maps> to, std::string chain, std::uint32_t mark)
    : maps_(std::move(to)), chain_(std::move(chain)), mark_(mark) {}

void cache::rules_changed(const rule_set &rules, unsigned int set) {
  // Whatever fails from here on, the table in place hands every packet on.
  replacing();
  if (set != set_)
    carried_ = {}; // a new set's rules count from zero, as the module's do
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
  put_lists(false);
  put_table(table_);
}

void cache::replacing() {
  carry_counts();
  table_.counters.clear(); // what is in place counts nothing
  compiled_table none;
  none.table.mark = mark_;
  put_table(none);
}

void cache::lists_changed() {
  put_lists(false);
}

// Reads the lists the table tests and replaces each one that differs from
// what the maps hold.
void cache::put_lists(bool all) {
  wanted_lists read(table_.lists);
  visit_lists(read);
  for (std::uint32_t id : table_.lists) {
    std::vector<fp_range> merged = merge_ranges(read.found[id]);
    const auto held = lists_.find(id);
    if (!all && held != lists_.end() && held->second.size() == merged.size() &&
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
    maps_->set_table(table);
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
