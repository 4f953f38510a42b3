#include "daemon/sockets/daemon_requests.hpp"

#include <nlohmann/json.hpp>

namespace veskorind {

namespace {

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
