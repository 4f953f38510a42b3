#include "bridge/bridge.hpp"

#include "bridge/event_relay.hpp"
#include "bridge/list_mirror.hpp"
#include "tools/daemon_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace fleet {

namespace {

using steady = std::chrono::steady_clock;

constexpr int watch_wait_ms = 100;
constexpr int initial_values_wait_ms = 10000;
constexpr std::size_t largest_batch = 3276;

struct bridge_counters {
  std::uint64_t reconciliations = 0;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  std::uint64_t skipped = 0;
};

struct watcher_deleter {
  void operator()(kvWatcher *watcher) const { kvWatcher_Destroy(watcher); }
};
struct entry_deleter {
  void operator()(kvEntry *entry) const { kvEntry_Destroy(entry); }
};
using watcher_ptr = std::unique_ptr<kvWatcher, watcher_deleter>;
using entry_ptr = std::unique_ptr<kvEntry, entry_deleter>;

std::string lists_text(const std::vector<u32> &lists) {
  std::string text;
  for (u32 list : lists)
    text += (text.empty() ? "" : ",") + std::to_string(list);
  return text;
}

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
      : settings_(settings), env_(environment), control_(settings.runtime_dir, environment.log) {}

  int run();

private:
  void log(const char *level, const std::string &line) const { env_.log(level, line); }
  [[nodiscard]] bool stopping() const { return env_.stop && env_.stop->load(); }
  void pause(int ms) const;

  bool connect_server();
  bool open_store(std::string &problem);
  bool reconcile();
  std::optional<bucket_update> checked(kvEntry *entry);
  void follow_watch();
  void apply(std::vector<record> &records);
  void notice_losses();
  void probe_watch();
  [[nodiscard]] std::optional<std::uint64_t> last_revision();
  void put_health();

  const bridge_settings &settings_;
  const bridge_environment &env_;
  connection_events events_;
  server_connection server_;
  control_link control_;
  std::unique_ptr<event_relay> relay_;
  kvStore *lists_ = nullptr;
  kvStore *routers_ = nullptr;
  watcher_ptr watcher_;
  list_mirror mirror_;
  bridge_counters counters_;
  bool in_sync_ = false;
  bool ready_told_ = false;
  std::uint64_t losses_seen_ = 0;
  std::uint64_t reconnects_seen_ = 0;
  steady::time_point next_health_{};
  // The watch's progress against the bucket's own last revision.
  std::uint64_t seen_revision_ = 0;
  std::uint64_t awaited_revision_ = 0;
  steady::time_point next_probe_{};
};

void bridge::pause(int ms) const {
  auto until = steady::now() + std::chrono::milliseconds(ms);
  while (!stopping() && steady::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
}

// The first connection: a refusal ends the bridge, an absent server is
// waited for.
bool bridge::connect_server() {
  int delay = 100;
  bool told = false;
  while (!stopping()) {
    std::string problem;
    connect_failure failure = server_.connect(settings_.server, &events_, problem);
    if (failure == connect_failure::none)
      return true;
    if (failure == connect_failure::refused) {
      log("error", problem);
      return false;
    }
    if (!told)
      log("warning", fmt::format("{}; trying again", problem));
    told = true;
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
  return ensure_stream(server_, settings_.stream, std::string(events_subject_prefix) + ".>",
                       problem);
}

std::optional<bucket_update> bridge::checked(kvEntry *entry) {
  seen_revision_ = std::max(seen_revision_, kvEntry_Revision(entry));
  const char *key = kvEntry_Key(entry);
  std::string problem;
  std::optional<shared_entry> parsed = parse_entry_key(key, problem);
  kvOperation op = kvEntry_Operation(entry);
  bool present = op == kvOp_Put;
  if (parsed && present) {
    std::string_view value(static_cast<const char *>(kvEntry_Value(entry)),
                           static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    if (!valid_entry_value(value, problem))
      parsed.reset();
  }
  if (!parsed) {
    counters_.skipped++;
    log("warning", fmt::format("bucket {}: key {} (revision {}) skipped: {}", settings_.bucket, key,
                               kvEntry_Revision(entry), problem));
    return std::nullopt;
  }
  bool managed = false;
  for (u32 list : settings_.lists)
    managed = managed || list == parsed->list;
  if (!managed)
    return std::nullopt;
  return bucket_update{.entry = *parsed, .present = present};
}

bool bridge::reconcile() {
  std::string problem;
  if (!open_store(problem)) {
    log("warning", fmt::format("the server's store: {}", problem));
    return false;
  }
  watcher_.reset();
  kvWatcher *watcher = nullptr;
  // Every key, so that the watch's revisions can be held against the
  // bucket's last one; entries of other lists are passed over.
  if (natsStatus s = kvStore_Watch(&watcher, lists_, ">", nullptr); s != NATS_OK) {
    log("warning", fmt::format("watching bucket {}: {}", settings_.bucket, error_text(s)));
    return false;
  }
  watcher_.reset(watcher);
  // The daemon's side is read while the bucket's values come in: the two
  // take about as long for a large list.
  daemon_statics statics;
  std::future<std::string> daemon_read = std::async(std::launch::async, [&] {
    return read_statics(settings_.runtime_dir, settings_.lists, statics);
  });
  list_ranges bucket;
  std::size_t values = 0;
  for (;;) {
    kvEntry *raw = nullptr;
    natsStatus s = kvWatcher_Next(&raw, watcher_.get(), initial_values_wait_ms);
    if (s != NATS_OK) {
      log("warning", fmt::format("reading bucket {}: {}", settings_.bucket, error_text(s)));
      watcher_.reset();
      (void)daemon_read.get();
      return false;
    }
    if (!raw) {
      // The current values are all in. Revisions the watch never shows
      // (deleted markers purged) must not look like a watch behind.
      seen_revision_ = std::max(seen_revision_, last_revision().value_or(0));
      awaited_revision_ = 0;
      break;
    }
    entry_ptr entry(raw);
    values++;
    if (std::optional<bucket_update> update = checked(entry.get())) {
      range_set &ranges = bucket[update->entry.list];
      if (update->present)
        ranges.emplace(update->entry.low, update->entry.high);
      else
        ranges.erase({update->entry.low, update->entry.high});
    }
  }
  if (problem = daemon_read.get(); !problem.empty()) {
    log("warning", fmt::format("the daemon: {}", problem));
    return false;
  }
  for (u32 list : statics.missing)
    log("warning", fmt::format("the daemon holds no list {} (no rule names it): its entries of "
                               "the bucket wait until one does",
                               list));
  std::vector<record> records = reconciliation(bucket, statics.lists);
  if (problem = control_.send(records); !problem.empty()) {
    log("warning", fmt::format("the daemon: {}", problem));
    return false;
  }
  std::size_t added = 0;
  for (const record &rec : records)
    added += rec.op == VESKORIN_OP_ADD;
  counters_.added += added;
  counters_.deleted += records.size() - added;
  counters_.reconciliations++;
  list_ranges held;
  for (const auto &[list, ranges] : statics.lists) {
    auto wanted = bucket.find(list);
    held[list] = wanted == bucket.end() ? range_set{} : wanted->second;
  }
  std::size_t entries = 0;
  for (const auto &[list, ranges] : held)
    entries += ranges.size();
  mirror_.reset(std::move(held));
  log("info", fmt::format("reconciled lists {} with bucket {}: {} entries, {} added, {} deleted, "
                          "{} learned entries left alone",
                          lists_text(settings_.lists), settings_.bucket, entries, added,
                          records.size() - added, statics.learned));
  in_sync_ = true;
  next_health_ = steady::now();
  return true;
}

void bridge::apply(std::vector<record> &records) {
  if (records.empty())
    return;
  if (std::string problem = control_.send(records); !problem.empty()) {
    log("warning", fmt::format("the daemon: {}; reconciling once it is back", problem));
    in_sync_ = false;
  } else {
    for (const record &rec : records)
      (rec.op == VESKORIN_OP_ADD ? counters_.added : counters_.deleted)++;
  }
  records.clear();
}

// Applies the watch's updates as they come, a batch at a time: what came
// together goes to the daemon in one datagram.
void bridge::follow_watch() {
  std::vector<record> records;
  int wait = watch_wait_ms;
  while (records.size() < largest_batch) {
    kvEntry *raw = nullptr;
    natsStatus s = kvWatcher_Next(&raw, watcher_.get(), wait);
    if (s == NATS_TIMEOUT)
      break;
    if (s != NATS_OK) {
      log("warning", fmt::format("the watch of bucket {} ended: {}; reconciling", settings_.bucket,
                                 error_text(s)));
      in_sync_ = false;
      break;
    }
    if (!raw)
      continue;
    entry_ptr entry(raw);
    if (std::optional<bucket_update> update = checked(entry.get()))
      if (std::optional<record> rec = mirror_.update(update->entry, update->present))
        records.push_back(*rec);
    wait = 1;
  }
  apply(records);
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
  }
}

std::optional<std::uint64_t> bridge::last_revision() {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = 1000;
  jsStreamInfo *info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  std::string stream = "KV_" + settings_.bucket;
  if (js_GetStreamInfo(&info, server_.jetstream(), stream.c_str(), &options, &code) != NATS_OK)
    return std::nullopt;
  std::uint64_t last = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  return last;
}

// A watch whose server went away with a node of the cluster stops without
// a word; the bucket's last revision tells. A revision the watch has not
// shown a second after the bucket held it means the watch fell behind, and
// the bridge reconciles.
void bridge::probe_watch() {
  if (steady::now() < next_probe_ || !server_.connected())
    return;
  next_probe_ = steady::now() + std::chrono::seconds(1);
  std::optional<std::uint64_t> last = last_revision();
  if (!last)
    return;
  if (awaited_revision_ != 0 && seen_revision_ < awaited_revision_) {
    log("warning", fmt::format("the watch of bucket {} stopped at revision {} of {}; reconciling",
                               settings_.bucket, seen_revision_, *last));
    in_sync_ = false;
    awaited_revision_ = 0;
    return;
  }
  awaited_revision_ = *last > seen_revision_ ? *last : 0;
}

void bridge::put_health() {
  if (steady::now() < next_health_ || !routers_ || !server_.connected())
    return;
  next_health_ = steady::now() + std::chrono::milliseconds(settings_.health_interval_ms);
  const relay_counters &relayed = relay_->counters();
  nlohmann::ordered_json health{{"router", settings_.router},
                                {"time", utc_now()},
                                {"in_sync", in_sync_},
                                {"lists", settings_.lists},
                                {"reconciliations", counters_.reconciliations},
                                {"added", counters_.added},
                                {"deleted", counters_.deleted},
                                {"skipped", counters_.skipped},
                                {"events_published", relayed.published.load()},
                                {"events_dropped", relayed.dropped.load()},
                                {"server_losses", events_.losses.load()},
                                {"daemon_losses", relayed.daemon_losses.load()},
                                {"control_refused", control_.refused_replies()}};
  std::string value = health.dump();
  (void)kvStore_PutString(nullptr, routers_, settings_.router.c_str(), value.c_str());
}

int bridge::run() {
  if (!connect_server())
    return stopping() ? 0 : 1;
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
      if (!server_.connected() || !reconcile()) {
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
  }
  if (env_.tell_manager)
    env_.tell_manager("STOPPING=1");
  relay_->stop();
  watcher_.reset();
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
  bool unreachable = false;
  std::string problem = query_status(
      settings.runtime_dir, status_query{.list = std::nullopt, .lists = false},
      [](const nlohmann::ordered_json &) {}, unreachable);
  if (!problem.empty()) {
    environment.log("error", problem);
    return 1;
  }
  bridge instance(settings, environment);
  return instance.run();
}

} // namespace fleet
