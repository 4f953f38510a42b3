// veskorin-bridge from its settings to its exit status: keeps the
// daemon's managed lists equal to the fleet's bucket and publishes the
// daemon's learning on the fleet's stream.
//
// Level-triggered: at the start and after the daemon came back, the bridge
// reads the bucket's entries of its lists (a watch, up to the end of the
// current values) and the daemon's static entries of the same lists
// (status), sends the DEL and ADD records that make the two equal, and
// then follows the watch. After a reconnection to the server while the
// daemon stayed up, it reads only the bucket's updates since the last
// revision it applied, and reads both sides whole whenever those cannot
// show everything that changed. The daemon never waits for the bridge: it
// is a peer of the daemon's local sockets like any other.
//
// Exit status: 0 stopped by SIGTERM or SIGINT; 1 a fault the user can fix
// (settings, credentials, no daemon, no CAP_NET_ADMIN).
#pragma once

#include "bridge/daemon_link.hpp"
#include "bridge/fleet_keys.hpp"
#include "bridge/fleet_server.hpp"
#include "bridge/full_read_gate.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fleet {

struct bridge_settings {
  server_settings server;
  std::string router;
  std::vector<u32> lists;
  std::string bucket = default_lists_bucket;
  std::string stream = default_events_stream;
  std::string routers_bucket = default_routers_bucket;
  std::string runtime_dir;
  std::size_t event_buffer = 100000;
  int health_interval_ms = 5000;
  // How often, on average, what was applied is held against the bucket
  // and the daemon (each time at a random point within a quarter of it).
  int check_interval_ms = 30000;
  // How often the bucket may be read whole, and the random delay before
  // each such reading.
  full_read_limits full_reads;
  std::int64_t health_max_age_ms = routers_max_age_ms;
};

struct bridge_environment {
  log_fn log;
  // Told "READY=1" after the first reconciliation, "STOPPING=1" at the
  // end; may be empty.
  std::function<void(const char *state)> tell_manager;
  // Set (from a signal handler) to stop the bridge.
  const std::atomic<bool> *stop = nullptr;
};

[[nodiscard]] int run_bridge(const bridge_settings &settings,
                             const bridge_environment &environment);

} // namespace fleet
