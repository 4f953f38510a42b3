#include "daemon/sockets/daemon_requests.hpp"

#include "client/messages.hpp"

namespace live {

std::string error_reply(std::string_view message) {
  return error_reply_text(message);
}

std::string reload_reply(bool ok, std::string_view message) {
  return reload_reply_text(::reload_reply{.ok = ok, .message = std::string(message)});
}

} // namespace live
