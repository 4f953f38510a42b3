// The live apply: the watch's updates sent to the daemon as they come,
// what the daemon refused taken back out of the mirror, and the watch's
// progress held against the bucket's last revision.

#include "bridge/bridge_instance.hpp"

#include <fmt/format.h>

namespace fleet {

namespace {

constexpr int watch_wait_ms = 100;

} // namespace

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

// A watch whose consumer went away with a node of the cluster stops
// without a word; the server's heartbeats, which stop with it, tell. A
// watch that is behind but hears from the server (an import, a busy
// server) is busy, not dead, and is left to catch up, however far behind.
// One that stopped is read on from the last revision applied.
void bridge::probe_watch() {
  if (!in_sync_ || !feed_ || !feed_->heartbeats_missed())
    return;
  log("warning", fmt::format("the watch of bucket {} missed the server's heartbeats at revision "
                             "{}; reading on from there",
                             settings_.bucket, applied_revision_));
  in_sync_ = false;
}

} // namespace fleet
