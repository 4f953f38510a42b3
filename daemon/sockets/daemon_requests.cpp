#include "daemon/sockets/daemon_requests.hpp"

#include "client/messages.hpp"

namespace veskorind {

std::string error_reply(std::string_view message) {
  return error_reply_text(message);
}

std::string reload_reply(bool ok, std::string_view message) {
  return reload_reply_text(::reload_reply{.ok = ok, .message = std::string(message)});
}

void handle_daemon_request(rule_reload &reload, std::string_view request, answer_fn answer) {
  if (!request.empty() && request.back() == '\n')
    request.remove_suffix(1);
  if (request != "reload") {
    answer(error_reply("the daemon takes one request, reload"));
    return;
  }
  reload.start([answer = std::move(answer)](const reload_outcome &outcome) {
    answer(reload_reply(outcome.ok, outcome.message));
  });
}

} // namespace veskorind
