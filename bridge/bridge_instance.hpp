// The bridge's run, in parts (one source file each): the session with the
// server (bridge_session.cpp), the full reconciliation of both sides
// (bridge_reconcile.cpp), the catch-up from a revision
// (bridge_catch_up.cpp), the live apply of the watch's updates
// (bridge_apply.cpp), the digests' comparison (bridge_check.cpp), the
// health (bridge_health.cpp) and the run loop (bridge.cpp). Only the
// bridge's own sources include this.
#pragma once

#include "bridge/bridge.hpp"
#include "bridge/bucket_feed.hpp"
#include "bridge/event_relay.hpp"
#include "bridge/list_digest.hpp"
#include "bridge/list_mirror.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace fleet {

using steady = std::chrono::steady_clock;

// "2,3".
inline std::string lists_text(const std::vector<u32> &lists) {
  std::string text;
  for (u32 list : lists)
    text += (text.empty() ? "" : ",") + std::to_string(list);
  return text;
}

struct bridge_counters {
  std::uint64_t reconciliations = 0;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  std::uint64_t skipped = 0;
  std::uint64_t checks = 0;
  std::uint64_t mismatches = 0;
};

// One update of the bucket, checked: the entry it names and whether it
// puts or removes it; none (logged, counted) when its key or value is
// malformed, so that nothing of it is applied.
struct bucket_update {
  shared_entry entry;
  bool present = false;
};

class bridge {
public:
  bridge(const bridge_settings &settings, const bridge_environment &environment)
      : settings_(settings), env_(environment),
        control_(settings.runtime_dir, environment.log,
                 refusal_handler{.record_refused = [this](const record &rec) { refused(rec); },
                                 .refusals_untold = [this] { refusals_untold(); }}) {}

  int run();

private:
  void log(const char *level, const std::string &line) const { env_.log(level, line); }
  [[nodiscard]] bool stopping() const { return env_.stop && env_.stop->load(); }
  void pause(int ms) const;

  bool connect_server();
  bool open_store(std::string &problem);
  bool resync();
  bool full_read_turn();
  bool reconcile();
  bool catch_up();
  bool catch_up_failed(std::uint64_t from, const std::string &why);
  std::size_t count_reconciled(const std::vector<record> &records);
  natsStatus next_update(bucket_message &message, int wait_ms);
  std::optional<bucket_update> checked(const bucket_message &message);
  void follow_watch();
  void apply(std::vector<record> &records);
  void refused(const record &rec);
  void refusals_untold();
  void notice_losses();
  void probe_watch();
  [[nodiscard]] std::optional<std::uint64_t> last_revision();
  void put_health();
  [[nodiscard]] bool name_in_use();
  [[nodiscard]] std::uint64_t daemon_dropped() const;
  void check_digests();
  [[nodiscard]] bool digests_differ(const char *side, const list_digests &theirs,
                                    const list_digests &applied);
  void schedule_check();

  const bridge_settings &settings_;
  const bridge_environment &env_;
  connection_events events_;
  server_connection server_;
  control_link control_;
  std::unique_ptr<event_relay> relay_;
  kvStore *lists_ = nullptr;
  kvStore *routers_ = nullptr;
  std::unique_ptr<bucket_feed> feed_;
  list_mirror mirror_;
  bridge_counters counters_;
  bool in_sync_ = false;
  bool ready_told_ = false;
  std::uint64_t losses_seen_ = 0;
  std::uint64_t reconnects_seen_ = 0;
  steady::time_point next_health_{};
  // The last revision the watch showed, which a comparison of digests
  // waits for.
  std::uint64_t seen_revision_ = 0;
  // The comparison of what was applied with the bucket and the daemon: when
  // it is due next, and when it last found all three equal.
  steady::time_point next_check_{};
  std::string checked_at_;
  std::minstd_rand jitter_{std::random_device{}()};
  full_read_gate full_reads_{settings_.full_reads, std::random_device{}()};
  // While a full read waits for its turn: when it comes.
  std::optional<steady::time_point> full_read_at_;
  // This run of the bridge, as its health names it, so that another
  // bridge started with the same router's name is told apart.
  std::string instance_ =
      std::to_string(std::random_device{}()) + "-" + std::to_string(std::random_device{}());
  // What the last reconciliation and the updates since have shown of the
  // bucket: every key with a value or a delete marker, and the last
  // revision applied, from which a reconnection reads on. Only a whole
  // reading of both sides can follow a daemon that restarted or a send
  // that failed.
  std::unordered_set<std::string> keys_;
  std::uint64_t applied_revision_ = 0;
  bool needs_full_ = true;
};

} // namespace fleet
