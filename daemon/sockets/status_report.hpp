// What the status socket answers: JSON Lines, one object per line, told
// apart by "type", ending with {"type":"end"}:
//
//   daemon      tick, seconds, rules file, chain, pid, jiffies (the
//               kernel's tick counter)
//   queue       per queue: packets, accepted, dropped, not_ipv4, malformed,
//               verdict_messages, last_packet_age (seconds, null before
//               the first), unfiltered, found_full, full_checks,
//               kernel_dropped (what passed without a verdict, see
//               queue_counters)
//   queue_socket the socket that serves every queue: enobufs (overruns)
//   queue_rule  once the system's packet filter has been read: found, and
//               rules, packets (what the rules that send to the daemon's
//               queues counted), verdicts (what the daemon judged in the
//               same time) and passed_full_queue (the difference: what met
//               a full queue); or found false and the problem
//   timer_lag   samples, p50, p99 and max, in ticks; sum, and at_most:
//               how many samples were at most 0, 1, 2, 5, ... 100 ticks
//   reloads     ok and failed: the reloads of the rules finished
//   fast_path   on, the interfaces at whose ingress it runs (as asked for
//               when it is off), mark, off_reason (null unless the kernel
//               refused it)
//   notifications  datagrams, add_records and del_records broadcast
//   sockets     what the local sockets met (datagrams, requests, cuts,
//               refusals, timeouts)
//   listener    per member of the notification group: pid, uid, queued,
//               dropped
//   rule        as a replay writes it; policy likewise
//   list        as a replay writes it: list, count, entries (low, high,
//               dynamic, ticks_left, seconds_left)
//
// Every line before the lists (the head) is made when the request is
// taken. The lists are read a piece at a time as the peer takes the
// answer, each piece where the last one ended, through the lists' own
// searches: a list that changes between pieces is still walked safely,
// each entry told at most once, in order, as it is when its piece is made.
// A piece holds the module's lock while it copies at most
// `entries_per_piece` entries, and lets it go before they are written.
// Counts of entries ({"entries": false}) are counted the same way, a piece
// at a time, with no copy of the lists.
#pragma once

#include "daemon/core/filter_daemon.hpp"
#include "daemon/sockets/list_requests.hpp"
#include "daemon/sockets/local_sockets.hpp"

#include "frontend/list_snapshot.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace veskorind {

// A request: {} for everything, {"list": ID} for that list alone,
// {"lists": false} for no list.
struct status_request {
  std::optional<u32> list;
  bool lists = true;
  list_query query; // the lists alone, some lists, an address test
};

class status_stream {
public:
  // Entries of a list per piece of the answer: a piece is well under
  // `largest_piece` bytes.
  static constexpr std::size_t entries_per_piece = 256;
  static constexpr std::size_t largest_piece = 64 * 1024;

  // The head now, and where the lists the request asks for begin.
  status_stream(filter_daemon &daemon, const socket_counters &counters,
                const std::vector<listener_stats> &listeners, const status_request &request);

  // Appends the next piece of the answer to `out`; false once it is all
  // out.
  bool next(std::string &out);

private:
  void next_list();

  std::string head_; // every line before the lists
  list_cursor lists_;
  std::vector<u32> ids_left_; // lists still to walk, each on its own (query.ids)
  bool counts_only_ = false;  // each list's counts of entries, not its entries
  list_tally tally_;          // of the list a counting walk is in
  bool head_sent_ = false;
  bool ended_ = false;
};

// The answer to a request that cannot be read: one error line and the end.
[[nodiscard]] std::string status_error(const std::string &message);

// Throws std::invalid_argument saying what is wrong with the request.
[[nodiscard]] status_request parse_status_request(const std::string &line);

} // namespace veskorind
