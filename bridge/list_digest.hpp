// The digest of a list's static entries, so that a bridge, the bucket and
// `veskorin fleet check` can tell in a few bytes whether they hold the
// same entries: the count of entries and the sum (modulo 2^64) of a hash
// of each (list, low, high). A sum does not depend on the order in which
// entries were added or read, and one entry more or less changes it, so
// the bridge keeps it up to date entry by entry and any reader of the same
// entries computes the same value.
//
// Written "COUNT:SUM" with SUM as sixteen lowercase hex digits,
// "3:9c1f0e5a7b2d4c88".
#pragma once

#include "bridge/list_mirror.hpp"

#include <nats/nats.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fleet {

struct list_digest {
  std::uint64_t entries = 0;
  std::uint64_t sum = 0;

  void add(u32 list, u32 low, u32 high);
  void remove(u32 list, u32 low, u32 high);
  [[nodiscard]] std::string text() const;
  friend bool operator==(const list_digest &, const list_digest &) = default;
};

using list_digests = std::map<u32, list_digest>;

[[nodiscard]] list_digest digest_of(u32 list, const range_set &ranges);
[[nodiscard]] list_digests digests_of(const list_ranges &lists);

// The digests of `lists` in the bucket as a watch reads its current
// values now (an ordered consumer, which the stream's leader serves);
// malformed keys and values are passed over, as the bridge passes them.
// "" or what went wrong.
[[nodiscard]] std::string read_bucket_digests(kvStore *bucket, const std::vector<u32> &lists,
                                              list_digests &digests);

} // namespace fleet
