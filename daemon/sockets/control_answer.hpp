// What the module did with a control datagram, for the reply the control
// socket gives to each: the records it carried out and those it refused,
// with the module's own log lines that handling it produced.
//
// Each record's outcome comes from the module's own exact search, under
// its lock, of the range the record names, just before the datagram goes
// in and just after: an ADD of a range the list held as a static entry
// left it as it was (already present), of one held as a learned entry
// made that entry static, and of one not held added it (refused when it
// is still missing afterwards: no memory); a DEL of a range the list held
// removed it, of one it did not hold was refused ("lookup_exact failed").
// A range named twice in one datagram is followed from record to record.
// Records of another operation are ignored by the module.
//
// The reply is a control_reply (client/messages.hpp): at most 64 refusals
// and 64 log lines are listed, the rest counted ("log_not_told").
#pragma once

#include "client/messages.hpp"
#include "daemon/core/filter_daemon.hpp"
#include "daemon/sockets/local_sockets.hpp"

#include <map>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace veskorind {

// What a list held of one range: nothing, a static or a learned entry.
enum class held_range { nothing, static_entry, learned_entry };
using range_key = std::tuple<u32, u32, u32>; // list, low, high
using range_states = std::map<range_key, held_range>;

// The reply to `records`, from what the module's search found of each
// range they name before the datagram went in and after, and the module's
// log lines that handling it produced.
[[nodiscard]] control_reply reply_of(std::span<const record> records, range_states before,
                                     const range_states &after, std::vector<std::string> log);

// Hands the datagram of a peer holding CAP_NET_ADMIN to the module
// through `from` (a socket with the peer's capabilities) and returns the
// reply.
[[nodiscard]] std::string answer_control(filter_daemon &daemon, kernel::user_socket &from,
                                         std::span<const std::uint8_t> datagram,
                                         socket_counters &counters);

} // namespace veskorind
