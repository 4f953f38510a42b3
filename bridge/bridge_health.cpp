// The health the bridge writes under its router's key of the routers'
// bucket.

#include "bridge/bridge_instance.hpp"

#include "client/daemon_client.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fmt/format.h>

namespace fleet {

// The datagrams the daemon dropped for this bridge's events socket since
// the bridge last joined it, as the daemon's status tells them.
std::uint64_t bridge::daemon_dropped() const {
  std::uint64_t dropped = 0;
  bool unreachable = false;
  const auto pid = static_cast<std::int64_t>(::getpid());
  (void)query_status(
      settings_.runtime_dir, status_query{.list = std::nullopt, .lists = false},
      [&](const nlohmann::ordered_json &line) {
        if (line.value("type", "") == "listener" && line.value("pid", std::int64_t{0}) == pid)
          dropped += line.value("dropped", std::uint64_t{0});
      },
      unreachable);
  return dropped;
}

void bridge::put_health() {
  if (steady::now() < next_health_ || !routers_ || !server_.connected())
    return;
  next_health_ = steady::now() + std::chrono::milliseconds(settings_.health_interval_ms);
  const relay_counters &relayed = relay_->counters();
  nlohmann::ordered_json digests = nlohmann::ordered_json::object();
  for (const auto &[list, digest] : digests_of(mirror_.lists()))
    digests[std::to_string(list)] = digest.text();
  nlohmann::ordered_json health{{"router", settings_.router},
                                {"time", utc_now()},
                                {"in_sync", in_sync_},
                                {"lists", settings_.lists},
                                {"revision", applied_revision_},
                                {"digests", digests},
                                {"checked", checked_at_.empty()
                                                ? nlohmann::ordered_json()
                                                : nlohmann::ordered_json(checked_at_)},
                                {"checks", counters_.checks},
                                {"mismatches", counters_.mismatches},
                                {"reconciliations", counters_.reconciliations},
                                {"added", counters_.added},
                                {"deleted", counters_.deleted},
                                {"skipped", counters_.skipped},
                                {"events_published", relayed.published.load()},
                                {"events_dropped", relayed.dropped.load()},
                                {"events_waiting", relayed.waiting.load()},
                                {"events_refused", relayed.refused.load()},
                                {"daemon_dropped", daemon_dropped()},
                                {"server_losses", events_.losses.load()},
                                {"daemon_losses", relayed.daemon_losses.load()},
                                {"control_refused", control_.refused_replies()},
                                {"records_refused", counters_.refused}};
  std::string value = health.dump();
  (void)kvStore_PutString(nullptr, routers_, settings_.router.c_str(), value.c_str());
}

} // namespace fleet
