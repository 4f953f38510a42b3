#include "daemon/sockets/local_sockets.hpp"

#include "daemon/sockets/control_socket.hpp"
#include "daemon/sockets/events_socket.hpp"
#include "daemon/sockets/peer_privilege.hpp"
#include "daemon/sockets/status_socket.hpp"

#include <string>

namespace veskorind {

local_sockets::local_sockets(filter_daemon &daemon, logger &log, socket_settings settings)
    : settings_(std::move(settings)),
      limits_(poller_, log,
              accept_settings{.per_uid = settings_.connections_per_uid,
                              .reserve = settings_.descriptor_reserve,
                              .over_limit_pause = settings_.over_limit_pause}),
      refusals_(log, "refused connections", second_in_nanoseconds), context_{
                                                                        .daemon = daemon,
                                                                        .log = log,
                                                                        .descriptors = poller_,
                                                                        .settings = settings_,
                                                                        .counters = counters_,
                                                                        .limits = limits_,
                                                                        .refusals = refusals_,
                                                                        .budget = budget_,
                                                                        .status_bytes_held =
                                                                            status_bytes_held_} {
  refill();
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

// The last step of every turn: what is left of the turn's budget goes to
// the members and the status peers, then the next turn starts afresh.
void local_sockets::tend() {
  events_->tend();
  status_->tend();
  std::int64_t now = context_.daemon.clock_now();
  refusals_.flush(now);
  limits_.tend(now);
  refill();
}

void local_sockets::refill() {
  budget_ = turn_budget{.control_records = settings_.control_records_per_turn,
                        .answer_bytes = settings_.answer_bytes_per_turn,
                        .accepts = settings_.accepts_per_turn,
                        .status_pieces = settings_.status_pieces_per_turn};
}

std::optional<std::int64_t> local_sockets::next_deadline() const {
  std::optional<std::int64_t> first;
  for (std::optional<std::int64_t> due : {events_->next_deadline(), status_->next_deadline(),
                                          refusals_.next_deadline(), limits_.next_deadline()})
    if (due)
      first = first ? std::min(*first, *due) : *due;
  return first;
}

std::vector<listener_stats> local_sockets::listeners() const {
  return events_->listeners();
}

} // namespace veskorind
