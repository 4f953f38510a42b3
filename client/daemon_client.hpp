// Talking to a running veskorind over its local sockets: connecting with
// a message that says why it failed, this process's own privilege as the
// daemon will judge it, and the status request with its JSON Lines answer.
#pragma once

#include "boundary/kernel.hpp"
#include "client/messages.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The exit status of a command whose daemon is not reachable or refuses.
inline constexpr int exit_unreachable = 2;

// A connection to DIR/NAME of `type` (SOCK_SEQPACKET or SOCK_STREAM),
// whose blocking sends and receives give up after 30 s; -1 with `problem`
// saying which failure it was (no daemon running, permission) and why.
[[nodiscard]] int connect_daemon(const std::string &runtime_dir, const char *name, int type,
                                 std::string &problem);

// Whether the daemon will take this process as holding CAP_NET_ADMIN.
[[nodiscard]] bool this_process_holds_net_admin();

// What to say to a process without CAP_NET_ADMIN that wants to `doing`.
[[nodiscard]] std::string missing_net_admin(const std::string &doing);

struct status_query {
  std::optional<u32> list; // that list alone
  bool lists = true;       // false: no list at all
};

// What the list commands ask beside a status query.
struct list_request {
  bool counters = true; // false: the lists alone
  std::vector<u32> ids; // these lists alone; none: every list
  bool entries = true;  // false: each list's counts of entries instead
  // The module's containment search of (list, address) alone.
  std::optional<std::pair<u32, u32>> test;
};

// The lists `ids` alone (none: every list), with their entries.
[[nodiscard]] list_request lists_alone(std::vector<u32> ids);

// Asks the daemon for its status and hands each line of the answer, as
// JSON, to `on_line`, as it comes. "" when the whole answer came, else
// what went wrong (`unreachable` tells whether the daemon was never
// reached).
[[nodiscard]] std::string
query_status(const std::string &runtime_dir, const status_query &query,
             const std::function<void(const nlohmann::ordered_json &)> &on_line, bool &unreachable);
// The same, with what a list command asks beside it.
[[nodiscard]] std::string
query_status(const std::string &runtime_dir, const status_query &query, const list_request &more,
             const std::function<void(const nlohmann::ordered_json &)> &on_line, bool &unreachable);

// What the module did with the control datagrams of one command, summed
// over the daemon's replies (one per datagram): the counts added up, the
// refusals and the module's log lines as the replies list them.
struct control_totals : control_reply {
  std::size_t datagrams = 0; // sent and answered
};

// Sends each datagram to the control socket and reads its reply before
// the next. "" when every one was answered, else what went wrong
// (`unreachable` tells whether the daemon was never reached).
[[nodiscard]] std::string send_control(const std::string &runtime_dir,
                                       const std::vector<std::vector<std::uint8_t>> &datagrams,
                                       control_totals &totals, bool &unreachable);
