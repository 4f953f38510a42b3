// The digests' comparison: what the bridge applied held against the
// bucket and the daemon at a jittered interval.

#include "bridge/bridge_instance.hpp"

#include <fmt/format.h>

namespace fleet {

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

} // namespace fleet
