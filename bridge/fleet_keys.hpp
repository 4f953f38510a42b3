// How the fleet writes its shared lists, its routers and its events into
// the server's key-value buckets and stream.
//
//   bucket veskorin_lists    key LIST.LOWHEX-HIGHHEX (eight lowercase hex
//                            digits each, so that one range has one key),
//                            value {"by":..., "at":..., "comment":...};
//                            a put is "in the list", a delete or purge is
//                            "not in it"
//   bucket veskorin_routers  key ROUTER, value the router's health
//   stream veskorin_events   subjects veskorin.events.ROUTER.LIST, one
//                            message per ADD or DEL a router announced
#pragma once

#include "boundary/kernel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fleet {

inline constexpr const char *default_lists_bucket = "veskorin_lists";
inline constexpr const char *default_routers_bucket = "veskorin_routers";
inline constexpr const char *default_events_stream = "veskorin_events";
inline constexpr const char *events_subject_prefix = "veskorin.events";
// A router whose bridge has not written its health for this long is gone
// from the routers' bucket.
inline constexpr std::int64_t routers_max_age_ms = 30000;

struct shared_entry {
  u32 list = 0;
  u32 low = 0;
  u32 high = 0;
  friend bool operator==(const shared_entry &, const shared_entry &) = default;
  friend auto operator<=>(const shared_entry &, const shared_entry &) = default;
};

// "2.c0000200-c00002ff".
[[nodiscard]] std::string entry_key(const shared_entry &entry);

// The entry a key names; none, with `problem` saying why, for a key that
// is not in the canonical form (a list number, a dot, two eight-digit
// lowercase hex addresses, the low one not above the high one).
[[nodiscard]] std::optional<shared_entry> parse_entry_key(std::string_view key,
                                                          std::string &problem);

// The value of a put: who added the entry, when (UTC, ISO 8601), and why.
[[nodiscard]] std::string entry_value(const std::string &by, const std::string &at,
                                      const std::string &comment);

// Who writes a value from this process: "USER@HOST".
[[nodiscard]] std::string entry_author();

// Whether a value is one that entry_value could have written: a JSON
// object whose "by", "at" and "comment", where present, are strings.
[[nodiscard]] bool valid_entry_value(std::string_view value, std::string &problem);

// A router name: letters, digits, '_' and '-', as both a key and a
// subject token may hold them.
[[nodiscard]] bool valid_router_name(std::string_view name);

// "veskorin.events.ROUTER.LIST"; and the subject that takes every list of
// one router, or of every router ("*").
[[nodiscard]] std::string event_subject(std::string_view router, u32 list);
[[nodiscard]] std::string events_of(std::string_view router);
// The router an event's subject names; none for another subject.
[[nodiscard]] std::optional<std::string> router_of_subject(std::string_view subject);

// The current time as the fleet writes it: "2026-12-24T16:40:00.123Z".
[[nodiscard]] std::string utc_now();

// Seconds from a time utc_now wrote until now; none for another text.
[[nodiscard]] std::optional<double> seconds_since(const std::string &utc);

} // namespace fleet
