/*
 * Builds the daemon's reply datagrams as compact JSON on one line.
 */
#include "daemon/sockets/daemon_requests.hpp"

#include <nlohmann/json.hpp>

namespace live {

namespace {

// Invalid UTF-8 is replaced instead of making dump() throw, since a message may quote a peer's
// bytes.
std::string datagram_of(const nlohmann::ordered_json &object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

std::string error_reply(std::string_view message) {
  return datagram_of({{"type", "error"}, {"message", message}});
}

std::string reload_reply(bool ok, std::string_view message) {
  return datagram_of({{"type", "reload"}, {"ok", ok}, {"message", message}});
}

} // namespace live
