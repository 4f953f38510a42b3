// The daemon's side of the fast path: the cache told of every change of
// the rules in place and of the lists, and its counters added to the
// module's wherever they are read.
#include "daemon/core/filter_daemon.hpp"

#include <algorithm>

namespace veskorind {

namespace {

void add(kernel::counters &to, const kernel::counters &more) {
  to.packets += more.packets;
  to.bytes += more.bytes;
}

} // namespace

void filter_daemon::use_fast_path(std::unique_ptr<fastpath::cache> cache, fast_path_state state) {
  fast_path_ = std::move(cache);
  fast_path_state_ = std::move(state);
  fast_path_->keep_time(start_nanoseconds_, tick_nanoseconds, [this] { return tick(); });
  fast_path_rules_changed();
}

void filter_daemon::fast_path_rules_changed() {
  if (!fast_path_ || rules_.in_place() == nullptr)
    return;
  fast_path_->rules_changed(*rules_.in_place(), rules_.set_in_place());
  tell_fast_path_troubles();
}

namespace {

std::vector<std::uint32_t> ids_of(std::span<const record> records) {
  std::vector<std::uint32_t> ids;
  for (const record &r : records)
    ids.push_back(r.id);
  return ids;
}

} // namespace

void filter_daemon::fast_path_before_control(std::span<const record> records) {
  if (fast_path_)
    fast_path_->before_control(ids_of(records));
}

void filter_daemon::fast_path_lists_changed(std::span<const record> records) {
  if (!fast_path_)
    return;
  fast_path_->lists_changed(ids_of(records));
  tell_fast_path_troubles();
}

void filter_daemon::fast_path_notified(std::span<const record> records) {
  if (!fast_path_)
    return;
  fast_path_->notified(records);
  tell_fast_path_troubles();
}

void filter_daemon::fast_path_look_ahead() {
  if (!fast_path_)
    return;
  fast_path_->look_ahead();
  tell_fast_path_troubles();
}

// The module's timers are about to run up to tick `target`.
void filter_daemon::fast_path_timers_due(std::uint64_t target) {
  if (!fast_path_)
    return;
  const std::uint64_t ahead = target > tick() ? target - tick() : 0;
  fast_path_->timers_due(static_cast<std::uint32_t>(std::min<std::uint64_t>(ahead, 0x7fffffff)));
}

void filter_daemon::observe() {
  catch_up();
  if (!fast_path_)
    return;
  fast_path_->observed();
  tell_fast_path_troubles();
}

void filter_daemon::fast_path_timers_ran() {
  if (!fast_path_)
    return;
  fast_path_->timers_ran();
  tell_fast_path_troubles();
}

void filter_daemon::tell_fast_path_troubles() {
  for (const std::string &trouble : fast_path_->take_troubles())
    log_.warning(trouble + "; the fast path hands it on to the queue");
}

// Each rule and policy counts what the fast path decided beside what the
// module did.
void filter_daemon::fold_fast_path(filter_summary &summary) const {
  if (!fast_path_)
    return;
  const fastpath::decided_counts decided = fast_path_->decided();
  for (rule_summary &rule : summary.rules)
    if (const auto found = decided.rules.find(rule.line); found != decided.rules.end())
      add(rule.counters, found->second);
  for (policy_summary &policy : summary.policies)
    if (const auto found = decided.policies.find(policy.chain); found != decided.policies.end())
      add(policy.counters, found->second);
}

} // namespace veskorind
