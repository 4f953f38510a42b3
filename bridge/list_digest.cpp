#include "bridge/list_digest.hpp"

#include "bridge/fleet_server.hpp"

#include <fmt/format.h>

#include <string_view>

namespace fleet {

namespace {

// SplitMix64's finaliser: every bit of the input reaches every bit of the
// output, so neighbouring ranges give unrelated hashes.
std::uint64_t mixed(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t entry_hash(u32 list, u32 low, u32 high) {
  return mixed(mixed((std::uint64_t{list} << 32) | low) ^ high);
}

} // namespace

void list_digest::add(u32 list, u32 low, u32 high) {
  entries++;
  sum += entry_hash(list, low, high);
}

void list_digest::remove(u32 list, u32 low, u32 high) {
  entries--;
  sum -= entry_hash(list, low, high);
}

std::string list_digest::text() const {
  return fmt::format("{}:{:016x}", entries, sum);
}

list_digest digest_of(u32 list, const range_set &ranges) {
  list_digest digest;
  for (const auto &[low, high] : ranges)
    digest.add(list, low, high);
  return digest;
}

list_digests digests_of(const list_ranges &lists) {
  list_digests digests;
  for (const auto &[list, ranges] : lists)
    digests[list] = digest_of(list, ranges);
  return digests;
}

std::string read_bucket_digests(kvStore *bucket, const std::vector<u32> &lists,
                                list_digests &digests) {
  for (u32 list : lists) {
    list_digest &digest = digests[list];
    std::string problem = read_current(bucket, fmt::format("{}.*", list), [&](kvEntry *entry) {
      std::string why;
      std::optional<shared_entry> parsed = parse_entry_key(kvEntry_Key(entry), why);
      std::string_view value(static_cast<const char *>(kvEntry_Value(entry)),
                             static_cast<std::size_t>(kvEntry_ValueLen(entry)));
      if (parsed && valid_entry_value(value, why))
        digest.add(parsed->list, parsed->low, parsed->high);
    });
    if (!problem.empty())
      return problem;
  }
  return "";
}

} // namespace fleet
