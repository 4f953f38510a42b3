// The kernel's table of bound packet queues, /proc/net/netfilter/
// nfnetlink_queue, one line per queue of the reader's network namespace:
//
//   queue  port  waiting  copy-mode  copy-range  queue-dropped  user-dropped  id-sequence  1
//       0 20766     1024          2          60              0             0         1024  1
//
// The kernel counts a packet it drops for a full queue (queue-dropped) or
// for a socket that cannot take it (user-dropped) only when the queue is
// not fail-open. A fail-open queue lets such packets through unfiltered and
// counts neither: one that found the queue at its length gets no id at
// all, one that found the socket full took the next id (id-sequence) and
// never arrives, which leaves a gap in the ids the socket reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskorind {

inline constexpr const char *queue_table_path = "/proc/net/netfilter/nfnetlink_queue";

struct queue_table_row {
  std::uint16_t queue = 0;
  std::uint32_t port = 0;    // the netlink port of the socket bound to it
  std::uint32_t waiting = 0; // packets handed to that socket, awaiting their verdicts
  std::uint32_t copy_mode = 0;
  std::uint32_t copy_range = 0;
  std::uint32_t queue_dropped = 0;
  std::uint32_t user_dropped = 0;
  std::uint32_t id_sequence = 0; // the id given last
  friend bool operator==(const queue_table_row &, const queue_table_row &) = default;
};

struct queue_table {
  std::vector<queue_table_row> rows;
  std::string error; // why the table could not be read whole; "" when it was
};

// The rows of the table's text, in order. A line with fewer than the eight
// numbers above, or with anything else in their place, ends the parse with
// an error naming the line; the rows before it are kept. Columns after the
// eighth are not read. Errors name the table as `name`.
[[nodiscard]] queue_table parse_queue_table(std::string_view text,
                                            std::string_view name = queue_table_path);

// The ids a queue gave between the packet `last` (none: the queue's
// start, before id 1) and the packet `id` that the socket read next: the
// packets that never reached the socket. Ids wrap past 2^32 - 1 to 0; an
// id that does not come after `last` (none should) skips nothing.
[[nodiscard]] std::uint32_t ids_skipped(std::optional<std::uint32_t> last, std::uint32_t id);

// Reads the table from `path` (a missing file, when no queue module is
// loaded, is an error naming the path and the reason).
[[nodiscard]] queue_table read_queue_table(const std::string &path = queue_table_path);

// Reads the table again through `fd`, a descriptor open on it: the kernel
// makes its text anew at each read from the start, and a descriptor kept
// open saves opening the file every time.
[[nodiscard]] queue_table read_queue_table(int fd, std::string_view name = queue_table_path);

} // namespace veskorind
