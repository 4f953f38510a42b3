#include "bridge/list_mirror.hpp"

#include <algorithm>
#include <iterator>

namespace fleet {

namespace {

record record_of(u32 op, u32 list, const std::pair<u32, u32> &range) {
  return record{.op = op, .id = list, .low = range.first, .high = range.second, .expiry = 0};
}

} // namespace

std::vector<record> reconciliation(const list_ranges &bucket, const list_ranges &daemon) {
  static const range_set none;
  std::vector<record> records;
  for (const auto &[list, held] : daemon) {
    auto wanted = bucket.find(list);
    const range_set &want = wanted == bucket.end() ? none : wanted->second;
    std::vector<std::pair<u32, u32>> gone;
    // Ranges are compared as exact pairs, not by overlap: held {1-5, 7-9} against wanted {1-5,
    // 1-9} gives DEL 7-9 here and ADD 1-9 below.
    std::set_difference(held.begin(), held.end(), want.begin(), want.end(),
                        std::back_inserter(gone));
    for (const auto &range : gone)
      records.push_back(record_of(VESKORIN_OP_DEL, list, range));
  }
  for (const auto &[list, held] : daemon) {
    auto wanted = bucket.find(list);
    // Lists that only the bucket has are never visited, so they get no ADD.
    if (wanted == bucket.end())
      continue;
    std::vector<std::pair<u32, u32>> missing;
    std::set_difference(wanted->second.begin(), wanted->second.end(), held.begin(), held.end(),
                        std::back_inserter(missing));
    for (const auto &range : missing)
      records.push_back(record_of(VESKORIN_OP_ADD, list, range));
  }
  return records;
}

std::optional<record> list_mirror::update(const shared_entry &entry, bool present) {
  auto list = lists_.find(entry.list);
  if (list == lists_.end())
    return std::nullopt;
  std::pair<u32, u32> range{entry.low, entry.high};
  if (present) {
    if (!list->second.insert(range).second)
      return std::nullopt;
    return record_of(VESKORIN_OP_ADD, entry.list, range);
  }
  if (list->second.erase(range) == 0)
    return std::nullopt;
  return record_of(VESKORIN_OP_DEL, entry.list, range);
}

void list_mirror::refused(const record &refused) {
  if (auto list = lists_.find(refused.id); list != lists_.end())
    list->second.erase({refused.low, refused.high});
}

} // namespace fleet
