#include "bridge/bridge.hpp"

#include "bridge/bucket_feed.hpp"
#include "bridge/event_relay.hpp"
#include "bridge/list_digest.hpp"
#include "bridge/list_mirror.hpp"
#include "client/daemon_client.hpp"
#include "client/messages.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <unordered_set>

namespace fleet {

namespace {

using steady = std::chrono::steady_clock;

constexpr int watch_wait_ms = 100;
constexpr int initial_values_wait_ms = 10000;
constexpr int catch_up_wait_ms = 5000;
constexpr int catch_up_rounds = 3;

struct bridge_counters {
  std::uint64_t reconciliations = 0;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  std::uint64_t skipped = 0;
  std::uint64_t refused = 0; // records the module refused
  std::uint64_t checks = 0;
  std::uint64_t mismatches = 0;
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
  watcher_ptr watcher_;
  std::unique_ptr<bucket_feed> feed_;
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
  // The comparison of what was applied with the bucket and the daemon: when
  // it is due next, and when it last found all three equal.
  steady::time_point next_check_{};
  std::string checked_at_;
  std::minstd_rand jitter_{std::random_device{}()};
  // What the last reconciliation and the updates since have shown of the
  // bucket: every key with a value or a delete marker, and the last
  // revision applied, from which a reconnection reads on. Only a whole
  // reading of both sides can follow a daemon that restarted or a send
  // that failed.
  std::unordered_set<std::string> keys_;
  std::uint64_t applied_revision_ = 0;
  bool needs_full_ = true;
};

// Counts a reconciliation that sent `records`; the ADDs among them.
std::size_t bridge::count_reconciled(const std::vector<record> &records) {
  std::size_t added = 0;
  for (const record &rec : records)
    added += rec.op == VESKORIN_OP_ADD;
  counters_.added += added;
  counters_.deleted += records.size() - added;
  counters_.reconciliations++;
  return added;
}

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
  return ensure_stream(server_, settings_.stream, std::string(events_subject_prefix) + ".>", {},
                       problem);
}

natsStatus bridge::next_update(bucket_message &message, int wait_ms) {
  if (feed_)
    return feed_->next(message, wait_ms);
  kvEntry *raw = nullptr;
  natsStatus s = kvWatcher_Next(&raw, watcher_.get(), wait_ms);
  if (s != NATS_OK)
    return s;
  if (!raw)
    return NATS_NOT_FOUND; // the end of the current values
  entry_ptr entry(raw);
  message = message_of(entry.get());
  return NATS_OK;
}

std::optional<bucket_update> bridge::checked(const bucket_message &message) {
  seen_revision_ = std::max(seen_revision_, message.revision);
  applied_revision_ = std::max(applied_revision_, message.revision);
  keys_.insert(message.key);
  const std::string &key = message.key;
  std::string problem;
  std::optional<shared_entry> parsed = parse_entry_key(key.c_str(), problem);
  bool present = message.op == kvOp_Put;
  if (parsed && present && !valid_entry_value(message.value, problem))
    parsed.reset();
  if (!parsed) {
    counters_.skipped++;
    log("warning", fmt::format("bucket {}: key {} (revision {}) skipped: {}", settings_.bucket, key,
                               message.revision, problem));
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
  feed_.reset();
  keys_.clear();
  applied_revision_ = 0;
  needs_full_ = true;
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
    bucket_message message;
    natsStatus s = next_update(message, initial_values_wait_ms);
    if (s != NATS_OK && s != NATS_NOT_FOUND) {
      log("warning", fmt::format("reading bucket {}: {}", settings_.bucket, error_text(s)));
      watcher_.reset();
      (void)daemon_read.get();
      return false;
    }
    if (s == NATS_NOT_FOUND) {
      // The current values are all in. Revisions the watch never shows
      // (deleted markers purged) must not look like a watch behind.
      seen_revision_ = std::max(seen_revision_, last_revision().value_or(0));
      awaited_revision_ = 0;
      break;
    }
    values++;
    if (std::optional<bucket_update> update = checked(message)) {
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
  list_ranges held;
  for (const auto &[list, ranges] : statics.lists) {
    auto wanted = bucket.find(list);
    held[list] = wanted == bucket.end() ? range_set{} : wanted->second;
  }
  std::size_t entries = 0;
  for (const auto &[list, ranges] : held)
    entries += ranges.size();
  // Held before the records go: a refusal read while they are sent is
  // taken out of it.
  mirror_.reset(std::move(held));
  needs_full_ = false;
  if (problem = control_.send(records); !problem.empty()) {
    log("warning", fmt::format("the daemon: {}", problem));
    needs_full_ = true;
    return false;
  }
  const std::size_t added = count_reconciled(records);
  log("info", fmt::format("reconciled lists {} with bucket {}: {} entries, {} added, {} deleted, "
                          "{} learned entries left alone",
                          lists_text(settings_.lists), settings_.bucket, entries, added,
                          records.size() - added, statics.learned));
  in_sync_ = true;
  next_health_ = steady::now();
  schedule_check();
  return true;
}

bool bridge::resync() {
  if (!needs_full_ && catch_up())
    return true;
  return reconcile();
}

bool bridge::catch_up_failed(std::uint64_t from, const std::string &why) {
  log("info", fmt::format("bucket {}: no catching up from revision {} ({}); reading it whole",
                          settings_.bucket, from, why));
  needs_full_ = true;
  return false;
}

// After a reconnection while the daemon stayed up: reads the bucket's
// updates after the last revision applied, and sends what they change.
// Exact only when nothing went without a trace: the bucket keeps one
// message per key, so it must hold as many messages as keys the bridge
// knows once every update up to its last revision is in; otherwise (a
// delete marker or a value gone, history kept, any error) the bridge
// reads both sides whole.
bool bridge::catch_up() {
  std::uint64_t from = applied_revision_ + 1;
  std::string problem;
  if (!open_store(problem))
    return catch_up_failed(from, problem);
  watcher_.reset();
  feed_.reset();
  std::optional<bucket_state> state =
      read_bucket_state(server_.jetstream(), settings_.bucket, problem);
  if (!state)
    return catch_up_failed(from, problem);
  if (state->history != 1)
    return catch_up_failed(from, fmt::format("it keeps {} values per key", state->history));
  auto feed = std::make_unique<bucket_feed>();
  if (natsStatus s = feed->open(server_.jetstream(), settings_.bucket, from); s != NATS_OK)
    return catch_up_failed(from, error_text(s));
  std::vector<record> records;
  std::size_t updates = 0;
  for (int round = 0;; ++round) {
    while (applied_revision_ < state->last_revision) {
      bucket_message message;
      if (natsStatus s = feed->next(message, catch_up_wait_ms); s != NATS_OK)
        return catch_up_failed(from, error_text(s));
      updates++;
      if (std::optional<bucket_update> update = checked(message))
        if (std::optional<record> rec = mirror_.update(update->entry, update->present))
          records.push_back(*rec);
      if (message.pending == 0 && applied_revision_ < state->last_revision)
        return catch_up_failed(from, fmt::format("revision {} is gone", state->last_revision));
    }
    // Nothing came meanwhile: what was read is the bucket as it is.
    std::optional<bucket_state> now =
        read_bucket_state(server_.jetstream(), settings_.bucket, problem);
    if (!now)
      return catch_up_failed(from, problem);
    bool settled = now->last_revision == state->last_revision;
    state = now;
    if (settled)
      break;
    if (round + 1 == catch_up_rounds)
      return catch_up_failed(from, "it kept changing");
  }
  if (state->messages != keys_.size())
    return catch_up_failed(
        from, fmt::format("it holds {} keys of the {} known", state->messages, keys_.size()));
  if (problem = control_.send(records); !problem.empty()) {
    log("warning", fmt::format("the daemon: {}", problem));
    needs_full_ = true;
    return false;
  }
  const std::size_t added = count_reconciled(records);
  feed_ = std::move(feed);
  awaited_revision_ = 0;
  log("info", fmt::format("reconciled lists {} with bucket {} from revision {} to {}: {} "
                          "updates, {} added, {} deleted",
                          lists_text(settings_.lists), settings_.bucket, from, state->last_revision,
                          updates, added, records.size() - added));
  in_sync_ = true;
  next_health_ = steady::now();
  schedule_check();
  return true;
}

void bridge::apply(std::vector<record> &records) {
  if (records.empty())
    return;
  if (std::string problem = control_.send(records); !problem.empty()) {
    log("warning", fmt::format("the daemon: {}; reconciling once it is back", problem));
    in_sync_ = false;
    needs_full_ = true;
  } else {
    for (const record &rec : records)
      (rec.op == VESKORIN_OP_ADD ? counters_.added : counters_.deleted)++;
  }
  records.clear();
}

// A record the module refused is neither counted as carried out nor held
// in the mirror.
void bridge::refused(const record &rec) {
  std::uint64_t &done = rec.op == VESKORIN_OP_ADD ? counters_.added : counters_.deleted;
  done -= std::min<std::uint64_t>(done, 1);
  counters_.refused++;
  mirror_.refused(rec);
}

// The daemon refused records it did not list: only a whole reading of
// both sides shows what it holds.
void bridge::refusals_untold() {
  if (!needs_full_)
    log("warning", "the daemon refused records it did not name; the next reconciliation reads "
                   "both sides whole");
  needs_full_ = true;
}

// Applies the watch's updates as they come, a batch at a time: what came
// together goes to the daemon in one datagram.
void bridge::follow_watch() {
  std::vector<record> records;
  int wait = watch_wait_ms;
  while (records.size() < records_per_datagram) {
    bucket_message message;
    natsStatus s = next_update(message, wait);
    if (s == NATS_TIMEOUT)
      break;
    if (s == NATS_NOT_FOUND)
      continue;
    if (s != NATS_OK) {
      log("warning", fmt::format("the watch of bucket {} ended: {}; reconciling", settings_.bucket,
                                 error_text(s)));
      in_sync_ = false;
      break;
    }
    if (std::optional<bucket_update> update = checked(message))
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

// The next comparison, at a random point between three quarters and five
// quarters of the interval, so that the routers of a fleet started
// together do not read the bucket together.
void bridge::schedule_check() {
  const int interval = settings_.check_interval_ms;
  std::uniform_int_distribution<int> spread(interval * 3 / 4, interval * 5 / 4);
  next_check_ = steady::now() + std::chrono::milliseconds(spread(jitter_));
}

bool bridge::digests_differ(const char *side, const list_digests &theirs,
                            const list_digests &applied) {
  bool differ = false;
  for (const auto &[list, digest] : applied) {
    auto found = theirs.find(list);
    list_digest other = found == theirs.end() ? list_digest{} : found->second;
    if (other == digest)
      continue;
    log("warning", fmt::format("list {}: {} holds {} entries (digest {}), the bridge applied {} "
                               "(digest {}) at revision {}; reading both sides whole",
                               list, side, other.entries, other.text(), digest.entries,
                               digest.text(), applied_revision_));
    differ = true;
  }
  return differ;
}

// "In sync" as a fact: the digests of what the bridge applied are held
// against those of the bucket as the stream's leader serves it now and
// those of the daemon's static entries. A comparison counts only while
// the bucket stood still at a revision the watch has shown; a difference
// (replicas that parted with the same last revision, an entry added to a
// managed list by hand) is logged and repaired by a full reconciliation.
void bridge::check_digests() {
  if (!in_sync_ || steady::now() < next_check_ || !server_.connected())
    return;
  schedule_check();
  std::string problem;
  std::optional<std::uint64_t> before = last_revision();
  if (!before || *before > seen_revision_)
    return; // the watch has yet to show what the bucket holds
  list_digests bucket;
  if (problem = read_bucket_digests(lists_, settings_.lists, bucket); !problem.empty()) {
    log("warning", fmt::format("checking bucket {}: {}", settings_.bucket, problem));
    return;
  }
  daemon_statics statics;
  if (problem = read_statics(settings_.runtime_dir, settings_.lists, statics); !problem.empty()) {
    log("warning", fmt::format("checking the daemon: {}", problem));
    return;
  }
  std::optional<std::uint64_t> after = last_revision();
  if (!after || *after != *before)
    return; // it changed meanwhile: the next comparison will tell
  counters_.checks++;
  list_digests applied = digests_of(mirror_.lists());
  bool bucket_differs = digests_differ("the bucket", bucket, applied);
  bool daemon_differs = digests_differ("the daemon", digests_of(statics.lists), applied);
  if (bucket_differs || daemon_differs) {
    counters_.mismatches++;
    in_sync_ = false;
    needs_full_ = true;
    return;
  }
  checked_at_ = utc_now();
}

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
      if (!server_.connected() || !resync()) {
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
  watcher_.reset();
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
