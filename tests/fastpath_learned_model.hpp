// The program's map of learned addresses as the tests keep it: a key with
// the renewal it saw (1 + its tick, 0 for none), at most `capacity` keys.
#pragma once

#include "fastpath/layout.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct learned_model {
  std::size_t learn(std::span<const fp_learned_key> keys, std::string &refused) {
    ++learn_calls;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (seen.size() == capacity) {
        refused = "the fast path holds no more learned addresses";
        return i;
      }
      seen.try_emplace({keys[i].list, keys[i].addr}, 0);
    }
    return keys.size();
  }

  std::uint64_t forget(const fp_learned_key &key) {
    const auto found = seen.find({key.list, key.addr});
    if (found == seen.end())
      return 0;
    const std::uint64_t renewal = found->second;
    seen.erase(found);
    return renewal;
  }

  [[nodiscard]] std::vector<std::pair<fp_learned_key, std::uint64_t>> renewals() const {
    std::vector<std::pair<fp_learned_key, std::uint64_t>> out;
    for (const auto &[key, renewal] : seen)
      if (renewal != 0)
        out.push_back({{key.first, key.second}, renewal});
    return out;
  }

  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> seen; // by (list, address)
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  std::size_t learn_calls = 0;
};
