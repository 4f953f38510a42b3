#include "daemon/sockets/local_sockets.hpp"

#include "daemon/sockets/control_socket.hpp"
#include "daemon/sockets/events_socket.hpp"
#include "daemon/sockets/status_socket.hpp"

#include "frontend/runtime_sockets.hpp"

#include <string>

namespace live {

bool peer_holds_net_admin(const peer_credentials &peer) {
  return holds_net_admin(process_status_text(std::to_string(peer.pid)), peer.uid);
}

local_sockets::local_sockets(filter_daemon &daemon, logger &log, socket_settings settings)
    : settings_(std::move(settings)), context_{.daemon = daemon,
                                               .log = log,
                                               .events = poller_,
                                               .settings = settings_,
                                               .counters = counters_} {
  if (!settings_.privileged)
    settings_.privileged = peer_holds_net_admin;
  control_ = std::make_unique<control_socket>(context_);
  events_ = std::make_unique<events_socket>(context_);
  status_ = std::make_unique<status_socket>(context_, *events_);
}

// The status socket goes first: its answers tell the members.
local_sockets::~local_sockets() {
  status_.reset();
  events_.reset();
  control_.reset();
}

void local_sockets::handle() {
  poller_.dispatch();
}

void local_sockets::tend() {
  events_->tend();
  status_->tend();
}

std::optional<std::int64_t> local_sockets::next_deadline() const {
  std::optional<std::int64_t> events = events_->next_deadline();
  std::optional<std::int64_t> status = status_->next_deadline();
  if (events && status)
    return std::min(*events, *status);
  return events ? events : status;
}

std::vector<listener_stats> local_sockets::listeners() const {
  return events_->listeners();
}

} // namespace live
