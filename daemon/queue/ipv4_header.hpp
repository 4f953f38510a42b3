// What the daemon makes of a queued packet before the filter sees it: an
// IPv4 packet with a sound header, something else, or a header that cannot
// be read. Only the last two bypass the filter, and both are accepted.
#pragma once

#include "daemon/queue/queue.hpp"

#include <cstddef>

namespace veskorind {

enum class packet_kind { ipv4, not_ipv4, malformed };

struct packet_view {
  packet_kind kind = packet_kind::not_ipv4;
  std::size_t header_length = 0; // bytes, options included
  std::size_t total_length = 0;  // as the header gives it
};

// A header is sound when at least 20 bytes were copied, its version is 4,
// its header length is at least 20 bytes and lies within both the copied
// bytes and the total length.
[[nodiscard]] packet_view inspect(const queued_packet &packet);

} // namespace veskorind
