// Talking to a running veskorind over its local sockets: connecting with
// a message that says why it failed, this process's own privilege as the
// daemon will judge it, and the status request with its JSON Lines answer.
#pragma once

#include "boundary/kernel.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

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

// Asks the daemon for its status and hands each line of the answer, as
// JSON, to `on_line`, as it comes. "" when the whole answer came, else
// what went wrong (`unreachable` tells whether the daemon was never
// reached).
[[nodiscard]] std::string
query_status(const std::string &runtime_dir, const status_query &query,
             const std::function<void(const nlohmann::ordered_json &)> &on_line, bool &unreachable);
