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
// The reply, one JSON object:
//   {"type":"control","records":N,"log":[...],"log_not_told":N,"carried_out":N,"refused":N,
//    "ignored":N,"added":N,"deleted":N,"already_present":N,"made_static":N,
//    "refusals":[{"index":I,"op":"del","list":ID,"low":"A","high":"B",
//                 "reason":"..."}, ...],"refusals_left_out":N}
// `index` counts the datagram's records from 0; at most 64 refusals and
// 64 log lines are listed, the rest counted ("log_not_told").
#pragma once

#include "daemon/core/filter_daemon.hpp"
#include "daemon/sockets/local_sockets.hpp"

#include <span>
#include <string>

namespace veskorind {

// Hands the datagram of a peer holding CAP_NET_ADMIN to the module
// through `from` (a socket with the peer's capabilities) and returns the
// reply.
[[nodiscard]] std::string answer_control(filter_daemon &daemon, kernel::user_socket &from,
                                         std::span<const std::uint8_t> datagram,
                                         socket_counters &counters);

} // namespace veskorind
