// The full reconciliation: the bucket read whole through a watch and the
// daemon's static entries read meanwhile, then the records that make the
// daemon equal the bucket.

#include "bridge/bridge_instance.hpp"

#include <future>

#include <fmt/format.h>

namespace fleet {

namespace {

constexpr int initial_values_wait_ms = 10000;

} // namespace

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

natsStatus bridge::next_update(bucket_message &message, int wait_ms) {
  return feed_ ? feed_->next(message, wait_ms) : NATS_INVALID_SUBSCRIPTION;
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
  feed_.reset();
  keys_.clear();
  applied_revision_ = 0;
  needs_full_ = true;
  // Every key, so that the watch's revisions can be held against the
  // bucket's last one; entries of other lists are passed over.
  auto feed = std::make_unique<bucket_feed>();
  if (natsStatus s = feed->open_current(server_.jetstream(), settings_.bucket); s != NATS_OK) {
    log("warning", fmt::format("watching bucket {}: {}", settings_.bucket, error_text(s)));
    return false;
  }
  feed_ = std::move(feed);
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
      feed_.reset();
      (void)daemon_read.get();
      return false;
    }
    if (s == NATS_NOT_FOUND) {
      // The current values are all in. Revisions the watch never shows
      // (deleted markers purged) must not look like a watch behind.
      seen_revision_ = std::max(seen_revision_, last_revision().value_or(0));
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

} // namespace fleet
