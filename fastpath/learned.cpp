#include "fastpath/learned.hpp"

#include "fastpath/cache.hpp"

#include "frontend/list_snapshot.hpp"
#include "frontend/renewals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace fastpath {

namespace {

// Addresses verified and put in under one hold of the module's lock.
constexpr std::size_t addresses_per_piece = 4096;

// The addresses of list `id`'s entries that hold one address and were
// learned, read a piece at a time.
std::vector<std::uint32_t> learned_in(std::uint32_t id) {
  std::vector<std::uint32_t> addresses;
  for (const entry_snapshot &e : read_list(id, addresses_per_piece))
    if (e.dynamic && e.low == e.high)
      addresses.push_back(e.low);
  return addresses;
}

} // namespace

void learned_keys::start(const std::map<std::uint32_t, std::uint32_t> &lists) {
  const std::map<std::uint32_t, std::uint32_t> before = std::exchange(lists_, lists);
  std::map<std::uint32_t, std::uint64_t> held;
  for (const auto &[id, ticks] : lists_) {
    const auto was = before.find(id);
    if (was != before.end() && was->second == ticks) {
      if (const auto hold = held_.find(id); hold != held_.end())
        held.insert(*hold);
      continue;
    }
    // Entries of another length may be there: the module renews them all
    // until the longest of them has had its time.
    if (const std::optional<std::int64_t> longest = longest_ticks_left(id);
        longest && *longest >= 0)
      held[id] = now() + static_cast<std::uint64_t>(*longest) + 1;
  }
  held_ = std::move(held);
  for (const auto &[id, ticks] : lists_)
    if (!held_.contains(id))
      fill(id);
}

void learned_keys::drain() {
  std::vector<std::uint32_t> ids;
  for (const auto &[id, keys] : in_)
    ids.push_back(id);
  drain(ids);
}

void learned_keys::drain(std::span<const std::uint32_t> ids) {
  for (std::uint32_t id : ids) {
    const auto found = in_.find(id);
    if (found == in_.end())
      continue;
    const std::vector<std::uint32_t> addresses(found->second.begin(), found->second.end());
    take_out(id, addresses);
  }
}

void learned_keys::refill(std::span<const std::uint32_t> ids) {
  for (std::uint32_t id : ids)
    if (lists_.contains(id) && !held_.contains(id) && !in_.contains(id))
      fill(id);
}

void learned_keys::notified(std::span<const record> records) {
  std::map<std::uint32_t, std::vector<std::uint32_t>> learned;
  for (const record &r : records)
    if (r.op == VESKORIN_OP_ADD && r.low == r.high && lists_.contains(r.id) &&
        !held_.contains(r.id))
      learned[r.id].push_back(r.low);
  for (const auto &[id, addresses] : learned)
    put_in(id, addresses);
}

void learned_keys::before_timers(std::uint32_t ahead) {
  if (in_.empty() || !sweep_due_within(ahead))
    return;
  fold();
  for (auto &[id, keys] : in_) {
    std::vector<std::uint32_t> due;
    for (std::uint32_t address : expiring_by(id, ahead))
      if (keys.contains(address))
        due.push_back(address);
    if (!due.empty())
      taken_[id] = std::move(due);
  }
  for (const auto &[id, due] : taken_)
    take_out(id, due);
}

void learned_keys::after_timers() {
  for (const auto &[id, due] : std::exchange(taken_, {}))
    if (lists_.contains(id) && !held_.contains(id))
      put_in(id, due);
  end_holds();
}

void learned_keys::fold() {
  std::vector<seen_renewal> renewals;
  const std::uint64_t tick = now();
  for (const auto &[key, seen] : maps_.renewals()) {
    // A renewal at the tick of the last fold may have come after it; one
    // before it has been given.
    if (seen == 0 || (folded_ && seen - 1 < folded_at_))
      continue;
    const auto ticks = lists_.find(key.list);
    if (ticks == lists_.end())
      continue;
    const std::uint64_t at = std::min(seen - 1, tick);
    renewals.push_back({.list = key.list,
                        .address = key.addr,
                        .ticks_ago = static_cast<u32>(tick - at),
                        .timeout = ticks->second});
  }
  apply_renewals(renewals);
  folded_at_ = tick;
  folded_ = true;
  end_holds();
}

void learned_keys::fold_once_a_tick() {
  if (!folded_ || folded_at_ != now())
    fold();
}

std::size_t learned_keys::keys() const {
  std::size_t n = 0;
  for (const auto &[id, keys] : in_)
    n += keys.size();
  return n;
}

void learned_keys::fill(std::uint32_t id) {
  const std::vector<std::uint32_t> addresses = learned_in(id);
  in_[id]; // a list learned into has its keys, none or more
  put_in(id, addresses);
}

// Verifies under the module's lock that each address is still learned,
// then puts the keys in, a piece at a time. Once the kernel refuses a key
// (the map is full), the addresses are left to the module until a key
// comes out.
void learned_keys::put_in(std::uint32_t id, std::span<const std::uint32_t> addresses) {
  std::set<std::uint32_t> &keys = in_[id];
  std::vector<fp_learned_key> batch;
  for (std::size_t from = 0; from < addresses.size() && !full_; from += addresses_per_piece) {
    const auto piece =
        addresses.subspan(from, std::min(addresses_per_piece, addresses.size() - from));
    batch.clear();
    for (std::uint32_t address : learned_among(id, piece))
      if (!keys.contains(address))
        batch.push_back({id, address});
    std::string refused;
    const std::size_t in = batch.empty() ? 0 : maps_.learn(batch, refused);
    for (std::size_t i = 0; i < in; ++i)
      keys.insert(batch[i].addr);
    if (in < batch.size()) {
      full_ = true;
      troubles_.push_back(fmt::format("{}; the module renews the addresses learned from now "
                                      "until the sweep takes some",
                                      refused));
    }
  }
}

// Takes the keys out first, so that the program renews none of them any
// more, then gives the module what they saw.
void learned_keys::take_out(std::uint32_t id, std::span<const std::uint32_t> addresses) {
  std::set<std::uint32_t> &keys = in_[id];
  const auto ticks = lists_.find(id);
  const std::uint64_t tick = now();
  std::vector<seen_renewal> renewals;
  for (std::uint32_t address : addresses) {
    if (keys.erase(address) == 0)
      continue;
    const std::uint64_t seen = maps_.forget({id, address});
    if (seen == 0 || ticks == lists_.end())
      continue;
    const std::uint64_t at = std::min(seen - 1, tick);
    renewals.push_back({.list = id,
                        .address = address,
                        .ticks_ago = static_cast<u32>(tick - at),
                        .timeout = ticks->second});
  }
  if (keys.empty())
    in_.erase(id);
  if (!addresses.empty())
    full_ = false;
  apply_renewals(renewals);
}

void learned_keys::end_holds() {
  const std::uint64_t tick = now();
  for (auto it = held_.begin(); it != held_.end();) {
    if (tick < it->second) {
      ++it;
      continue;
    }
    const std::uint32_t id = it->first;
    it = held_.erase(it);
    fill(id);
  }
}

} // namespace fastpath
