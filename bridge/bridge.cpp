#include "bridge/bridge_instance.hpp"

#include "client/daemon_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace fleet {

int bridge::run() {
  if (!connect_server())
    return stopping() ? 0 : 1;
  if (jetstream_missing(server_)) {
    log("error", no_jetstream);
    return 1;
  }
  if (name_in_use())
    return 1;
  log("info", fmt::format("connected to the server; router {}, lists {}, bucket {}, stream {}",
                          settings_.router, lists_text(settings_.lists), settings_.bucket,
                          settings_.stream));
  relay_ = std::make_unique<event_relay>(settings_.runtime_dir, settings_.router, server_,
                                         settings_.event_buffer, env_.log);
  relay_->start();
  int delay = 100;
  while (!stopping()) {
    notice_losses();
    control_.read_replies();
    put_health();
    if (!in_sync_) {
      if (!server_.connected() || !resync()) {
        if (full_read_at_) {
          // Its turn, while the health goes on being written.
          auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(*full_read_at_ - steady::now());
          pause(static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 500)));
          continue;
        }
        pause(delay);
        delay = std::min(delay * 2, 2000);
        continue;
      }
      delay = 100;
      if (!ready_told_ && env_.tell_manager)
        env_.tell_manager("READY=1");
      ready_told_ = true;
    }
    follow_watch();
    probe_watch();
    check_digests();
  }
  if (env_.tell_manager)
    env_.tell_manager("STOPPING=1");
  relay_->stop();
  feed_.reset();
  if (lists_)
    kvStore_Destroy(lists_);
  if (routers_)
    kvStore_Destroy(routers_);
  log("info",
      fmt::format("stopping: {} reconciliations, {} added, {} deleted, {} skipped, {} "
                  "events published, {} dropped",
                  counters_.reconciliations, counters_.added, counters_.deleted, counters_.skipped,
                  relay_->counters().published.load(), relay_->counters().dropped.load()));
  return 0;
}

namespace {

// Waits for the daemon, which a service manager may start after the
// bridge, with a backoff (100 ms, doubling up to 2 s); false when it
// answers with a fault the user must fix, or the bridge is stopped.
bool daemon_answers(const bridge_settings &settings, const bridge_environment &environment) {
  int delay_ms = 100;
  bool told = false;
  while (!(environment.stop && environment.stop->load())) {
    bool unreachable = false;
    std::string problem = query_status(
        settings.runtime_dir, status_query{.list = std::nullopt, .lists = false},
        [](const nlohmann::ordered_json &) {}, unreachable);
    if (problem.empty()) {
      if (told)
        environment.log("info", "the daemon answers");
      return true;
    }
    if (!unreachable) {
      environment.log("error", problem);
      return false;
    }
    if (!told)
      environment.log("warning", fmt::format("{}; waiting for it", problem));
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, 2000);
  }
  return false;
}

} // namespace

int run_bridge(const bridge_settings &settings, const bridge_environment &environment) {
  if (!valid_router_name(settings.router)) {
    environment.log("error", fmt::format("--router {}: a router's name is letters, digits, '_' "
                                         "and '-', at most 64 of them",
                                         settings.router));
    return 1;
  }
  if (settings.lists.empty()) {
    environment.log("error", "--lists: name at least one list");
    return 1;
  }
  if (std::string problem = check_settings(settings.server); !problem.empty()) {
    environment.log("error", problem);
    return 1;
  }
  if (!this_process_holds_net_admin()) {
    environment.log("error", missing_net_admin("changing the daemon's lists"));
    return 1;
  }
  if (!daemon_answers(settings, environment))
    return environment.stop && environment.stop->load() ? 0 : 1;
  bridge instance(settings, environment);
  return instance.run();
}

} // namespace fleet
