// The status requests that ask about the lists alone, beside the full
// status:
//
//   {"test": {"list": ID, "address": "A.B.C.D"}}
//       one line, {"type":"test","list":ID,"address":"A.B.C.D",
//       "list_exists":BOOL,"found":BOOL,"entry":ENTRY-or-null}: what the
//       module's own containment search finds, as the match would;
//   {"counters": false}
//       no daemon, queue, socket, rule or policy line: the lists alone;
//   {"ids": [ID, ...]}
//       only these lists (with "list", or "lists": false, as before);
//   {"entries": false}
//       each list line without its entries, with their counts instead:
//       {"type":"list","list":ID,"count":N,"static":N,"dynamic":N}.
#pragma once

#include "frontend/list_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace veskorind {

struct address_test {
  u32 list = 0;
  u32 address = 0;
};

struct list_query {
  bool counters = true;
  std::vector<u32> ids; // none: every list
  bool entries = true;
  std::optional<address_test> test;
};

// Takes `key` of a request into `query`: false for a key it does not know;
// throws std::invalid_argument for a value it cannot take.
bool parse_list_query_key(const std::string &key, const nlohmann::ordered_json &value,
                          list_query &query);

// Whether the query keeps list `id`.
[[nodiscard]] bool wants_list(const list_query &query, u32 id);

// The answer line of an address test, looked up now.
[[nodiscard]] std::string test_line(const address_test &test);

// A list's counts of entries.
struct list_tally {
  u32 id = 0;
  u32 count = 0; // the list's reference count
  std::size_t fixed = 0;
  std::size_t dynamic = 0;
};

// A list line with the counts of its entries in place of them.
[[nodiscard]] std::string list_counts_line(const list_tally &list);

} // namespace veskorind
