// Requests to the daemon itself on the control socket. A datagram shorter
// than one control record can carry no record, so it is taken as a request
// in text (today "reload"), from a peer that holds CAP_NET_ADMIN. Every
// datagram on the control socket is answered with one reply datagram, in
// the order the peer sent them: one JSON object, UTF-8, no newline, told
// apart by "type" ("control", "reload", "error").
#pragma once

#include "daemon/core/rule_reload.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace veskorind {

// Sends one reply datagram to the peer that asked, if it is still there;
// call once, on the loop's thread, now or on a later turn.
using answer_fn = std::function<void(std::string reply)>;

// Handles a request (the text of a datagram shorter than one record) from
// a privileged control peer.
using request_handler = std::function<void(std::string_view request, answer_fn answer)>;

} // namespace veskorind

namespace veskorind {

// The reply datagrams, as every part of the daemon makes them.
[[nodiscard]] std::string error_reply(std::string_view message);
[[nodiscard]] std::string reload_reply(bool ok, std::string_view message);

// Serves the daemon's own requests on the control socket: "reload" starts
// a reload and is answered, once it is over, with
//   {"type":"reload","ok":true,"message":"rules reloaded from FILE: N rules"}
// or "ok":false and the reason; anything else is answered at once with
//   {"type":"error","message":"..."}.
// `answer` sends one reply datagram to the peer that asked.
void handle_daemon_request(rule_reload &reload, std::string_view request, answer_fn answer);

} // namespace veskorind
