// veskorind from its parsed command line to its exit status, with what it
// takes from the system passed in, so that tests run the daemon whole.
//
// Exit status: 0 stopped cleanly; 1 a fault the user can fix (privilege,
// runtime directory, a rules, control or capture file), nothing bound;
// 2 a capture broke part way in a dry run; 3 the module or the stand-in
// misbehaved, or something was left behind after unloading.
#pragma once

#include "daemon/core/filter_daemon.hpp"
#include "daemon/options.hpp"
#include "daemon/queue/capture_source.hpp"
#include "daemon/queue/daemon_clock.hpp"
#include "daemon/sockets/listening_socket.hpp"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace veskorind {

struct daemon_environment {
  queue_factory open_queue;
  daemon_clock *time = nullptr;
  // "" when the process may bind the queue, otherwise why not.
  std::function<std::string()> missing_privilege;
  // Told "READY=1" once the queues are bound and the start lists loaded,
  // "STOPPING=1" when the daemon stops; may be empty.
  std::function<void(const char *state)> tell_manager;
  // Whether a local peer holds CAP_NET_ADMIN; empty: from /proc.
  std::function<bool(const peer_credentials &)> peer_privileged;
  // Opens a dry run's captures; empty: this build has no capture reader.
  capture_opener open_captures;
  // How log lines look: stamped, or with the journal's priority prefixes
  // when stderr is the journal.
  log_style log = log_style::stamped;
  // Loads the fast path and attaches it at these interfaces' ingress;
  // throws std::runtime_error saying why the kernel refuses. Empty: this
  // build has no fast path.
  std::function<std::unique_ptr<fastpath::maps>(const std::vector<std::string> &interfaces)>
      open_fast_path;
  // Counts the operator's rules that send packets to the queues, for
  // status (queue_rule_reader.hpp); empty: not read.
  std::function<queue_rule_count(std::span<const std::uint16_t>)> read_queue_rules;
};

// Runs the daemon: on the queue until SIGTERM or SIGINT, or, with
// captures, on those until their end, writing to `out` the JSON Lines
// that `veskorin replay --format json` writes of them. The log goes to
// `err`.
[[nodiscard]] int run_daemon(const daemon_options &options, const daemon_environment &environment,
                             std::ostream &out, std::ostream &err);

} // namespace veskorind
