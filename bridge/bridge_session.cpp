// The session with the server: the first connection, the store it opens,
// what the connection met since, and the bucket's last revision.

#include "bridge/bridge_instance.hpp"

#include <fmt/format.h>

namespace fleet {

void bridge::pause(int ms) const {
  auto until = steady::now() + std::chrono::milliseconds(ms);
  while (!stopping() && steady::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
}

// The first connection: a refusal ends the bridge, an absent server is
// waited for.
bool bridge::connect_server() {
  int delay = 100;
  falling_rate lines;
  while (!stopping()) {
    std::string problem;
    connect_failure failure = server_.connect(settings_.server, &events_, problem);
    if (failure == connect_failure::none)
      return true;
    if (failure == connect_failure::refused) {
      log("error", problem);
      return false;
    }
    if (int since = lines.attempt(); since > 0 && lines.attempts() == 1)
      log("warning", fmt::format("{}; trying again", problem));
    else if (since > 0)
      log("warning", fmt::format("{}; still trying after {} attempts ({} since the last line)",
                                 problem, lines.attempts(), since));
    pause(delay);
    delay = std::min(delay * 2, 2000);
  }
  return false;
}

bool bridge::open_store(std::string &problem) {
  if (!lists_ && !(lists_ = open_bucket(server_, settings_.bucket, 0, problem)))
    return false;
  if (!routers_ && !(routers_ = open_bucket(server_, settings_.routers_bucket,
                                            settings_.health_max_age_ms, problem)))
    return false;
  return ensure_stream(server_, settings_.stream, std::string(events_subject_prefix) + ".>", {},
                       problem);
}

void bridge::notice_losses() {
  std::uint64_t losses = events_.losses.load();
  std::uint64_t reconnects = events_.reconnects.load();
  if (losses != losses_seen_) {
    losses_seen_ = losses;
    log("warning", "the connection to the server was lost; reconnecting");
    in_sync_ = false;
  }
  if (reconnects != reconnects_seen_) {
    reconnects_seen_ = reconnects;
    log("info", "reconnected to the server");
    in_sync_ = false;
  }
  if (relay_->take_daemon_loss()) {
    log("warning", "the daemon went away; reconciling once it is back");
    control_.close();
    in_sync_ = false;
    needs_full_ = true;
  }
}

std::optional<std::uint64_t> bridge::last_revision() {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = 1000;
  jsStreamInfo *info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  std::string stream = bucket_stream(settings_.bucket);
  if (js_GetStreamInfo(&info, server_.jetstream(), stream.c_str(), &options, &code) != NATS_OK)
    return std::nullopt;
  std::uint64_t last = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  return last;
}

} // namespace fleet
