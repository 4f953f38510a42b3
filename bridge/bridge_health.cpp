// The health the bridge writes under its router's key of the routers'
// bucket.

#include "bridge/bridge_instance.hpp"

#include "client/daemon_client.hpp"

#include <nlohmann/json.hpp>

#include <optional>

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

namespace {

// The health under `router`'s key: its revision and the instance that
// wrote it, and how long ago; none when there is none.
struct written_health {
  std::uint64_t revision = 0;
  std::string instance;
  double age_s = 0;
};

std::optional<written_health> health_of(kvStore *routers, const std::string &router) {
  kvEntry *entry = nullptr;
  if (kvStore_Get(&entry, routers, router.c_str()) != NATS_OK || !entry)
    return std::nullopt;
  written_health written{.revision = kvEntry_Revision(entry), .instance = "", .age_s = 0};
  nlohmann::ordered_json health =
      nlohmann::ordered_json::parse(kvEntry_ValueString(entry), nullptr, false);
  kvEntry_Destroy(entry);
  if (!health.is_object())
    return std::nullopt;
  written.instance = health.value("instance", std::string());
  written.age_s = seconds_since(health.value("time", std::string())).value_or(1e9);
  return written;
}

} // namespace

// Whether another bridge runs with this router's name: its health, fresh
// when this bridge starts, is written again meanwhile by an instance other
// than this one. A bridge restarted after its predecessor ended waits one
// health interval at most.
bool bridge::name_in_use() {
  std::string problem;
  if (!routers_ && !(routers_ = open_bucket(server_, settings_.routers_bucket,
                                            settings_.health_max_age_ms, problem)))
    return false;
  std::optional<written_health> first = health_of(routers_, settings_.router);
  const double interval_s = settings_.health_interval_ms / 1000.0;
  if (!first || first->instance.empty() || first->instance == instance_ ||
      first->age_s > 2 * interval_s)
    return false;
  pause(settings_.health_interval_ms + 1000);
  std::optional<written_health> again = health_of(routers_, settings_.router);
  if (!again || again->revision == first->revision || again->instance == instance_)
    return false;
  log("error", fmt::format("router {}: another bridge (run {}) writes this router's health; "
                           "each router's bridge needs a --router name of its own",
                           settings_.router, again->instance));
  return true;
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
                                {"instance", instance_},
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
