// The catch-up after a reconnection while the daemon stayed up: the
// bucket's updates after the last revision applied, or a full
// reconciliation when those cannot show everything that changed.

#include "bridge/bridge_instance.hpp"

#include <fmt/format.h>

namespace fleet {

namespace {

constexpr int catch_up_wait_ms = 5000;
constexpr int catch_up_rounds = 3;

} // namespace

bool bridge::resync() {
  if (!needs_full_ && catch_up())
    return true;
  if (!full_read_turn())
    return false;
  return reconcile();
}

// Whether the bucket may be read whole now: after this bridge's random
// delay, and while the full reads of the last moments leave it a token.
// A wait for a token is logged once.
bool bridge::full_read_turn() {
  const steady::time_point now = steady::now();
  const steady::time_point due = full_reads_.due(now);
  if (due > now) {
    if (!full_read_at_ && full_reads_.tokens(now) == 0)
      log("info", fmt::format("bucket {}: the full readings allowed in a row ({}) are used; the "
                              "next in {} s (one more every {} s)",
                              settings_.bucket, settings_.full_reads.burst,
                              std::chrono::ceil<std::chrono::seconds>(due - now).count(),
                              settings_.full_reads.refill.count() / 1000.0));
    full_read_at_ = due;
    return false;
  }
  full_read_at_.reset();
  full_reads_.start(now);
  return true;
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
  log("info", fmt::format("reconciled lists {} with bucket {} from revision {} to {}: {} "
                          "updates, {} added, {} deleted",
                          lists_text(settings_.lists), settings_.bucket, from, state->last_revision,
                          updates, added, records.size() - added));
  in_sync_ = true;
  next_health_ = steady::now();
  schedule_check();
  return true;
}

} // namespace fleet
