#include "daemon/core/filter_daemon.hpp"

#include "frontend/list_snapshot.hpp"
#include "frontend/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace veskorind {

filter_daemon::filter_daemon(daemon_settings settings, daemon_clock &time,
                             filter_observer &observer, logger &log)
    : settings_(std::move(settings)), clock_(time), observer_(observer), log_(log),
      reload_(settings_.rules_path, settings_.names, rules_, log_,
              reload_hooks{.before_step = [this] { catch_up(); },
                           .after_step = [this] { module_->collect(); },
                           .tell_manager = settings_.tell_manager,
                           .installing =
                               [this] {
                                 if (fast_path_)
                                   fast_path_->replacing();
                               },
                           .over = [this] { fast_path_rules_changed(); }}) {}

filter_daemon::~filter_daemon() = default;

diagnostics filter_daemon::start(rule_set rules, std::vector<control_datagram> control) {
  session_options options;
  options.boot.start_jiffies = settings_.start_jiffies;
  module_.emplace(options, static_cast<module_observer &>(*this));
  chains_.input = kernel::find_chain(kernel::filter_table, kernel::input_chain);
  chains_.forward = kernel::find_chain(kernel::filter_table, kernel::forward_chain);
  chains_.output = kernel::find_chain(kernel::filter_table, kernel::output_chain);
  chains_.other = kernel::find_chain(kernel::filter_table, settings_.chain);
  if (!chains_.other)
    throw std::runtime_error(fmt::format("the filter table has no chain {}", settings_.chain));
  path_.emplace(chains_);
  start_nanoseconds_ = clock_.now_nanoseconds();
  diagnostics refused = rules_.replace(settings_.rules_path, std::move(rules));
  if (!refused.empty())
    return refused;
  control_ = std::move(control);
  send_control_until(0);
  module_->collect();
  return {};
}

// Sends every control datagram due by `tick` (all when none), each at
// its own tick.
void filter_daemon::send_control_until(std::optional<std::uint64_t> tick) {
  for (; next_control_ < control_.size(); ++next_control_) {
    const control_datagram &datagram = control_[next_control_];
    std::uint64_t at = datagram.at.value_or(0);
    if (tick && at > *tick)
      return;
    advance_to(at);
    fast_path_before_control(datagram.records);
    int sent = module_->send_control(datagram.records);
    if (sent != static_cast<int>(datagram.records.size() * record_size))
      throw std::runtime_error(fmt::format("sending a control datagram failed ({})", sent));
    fast_path_lists_changed(datagram.records);
  }
}

void filter_daemon::send_remaining_control() {
  send_control_until(std::nullopt);
}

void filter_daemon::drain() {
  module_->drain();
}

int filter_daemon::send_from(kernel::user_socket &from, std::span<const std::uint8_t> datagram,
                             std::span<const record> records, bool privileged,
                             std::vector<std::string> *logged) {
  catch_up();
  fast_path_before_control(records);
  log_capture_ = logged;
  if (logged != nullptr)
    logged->clear();
  int sent = module_->send_from(from, datagram, records, privileged);
  log_capture_ = nullptr;
  fast_path_lists_changed(records);
  return sent;
}

void filter_daemon::control_sent(std::uint64_t tick, std::span<const record> records) {
  observer_.control_sent(tick, records);
}

void filter_daemon::notification(std::uint64_t tick, std::span<const record> records) {
  ++notifications_.datagrams;
  for (const record &r : records)
    ++(r.op == VESKORIN_OP_ADD ? notifications_.add_records : notifications_.del_records);
  fast_path_notified(records);
  observer_.notification(tick, records);
}

void filter_daemon::kernel_log(std::uint64_t tick, std::string_view line) {
  if (log_capture_ != nullptr)
    log_capture_->emplace_back(line);
  observer_.kernel_log(tick, line);
}

void filter_daemon::partial_record(std::uint64_t /*tick*/, std::string_view message) {
  log_.error(message);
}

void filter_daemon::bind(const queue_factory &open, std::span<const std::uint16_t> queues) {
  queue_ = open(queues);
  counts_ = queue_.get();
  queue_numbers_.assign(queues.begin(), queues.end());
  for (std::uint16_t number : queues)
    stats_[number];
  watch_.start(queues, clock_.now_nanoseconds(), queue_->fd() >= 0);
}

void filter_daemon::bind_served(std::span<const std::uint16_t> queues, const queue_counts &counts) {
  queue_.reset();
  counts_ = nullptr;
  counts_ = &counts;
  queue_numbers_.assign(queues.begin(), queues.end());
  for (std::uint16_t number : queues)
    stats_[number];
  watch_.start(queues, clock_.now_nanoseconds(), true);
}

std::size_t filter_daemon::handle_packets() {
  if (!queue_)
    return 0;
  std::size_t handled = path_->run_batch(
      *queue_,
      [this](std::span<const queued_packet> batch) {
        watch_.received(batch, clock_.now_nanoseconds());
      },
      [this] { catch_up(); },
      [this](const queued_packet &packet) -> queue_stats & { return stats_[packet.queue]; });
  if (handled != 0)
    collect();
  return handled;
}

void filter_daemon::collect() {
  module_->collect();
  fast_path_look_ahead();
}

packet_path filter_daemon::make_packet_path() {
  return packet_path(chains_);
}

void filter_daemon::packets_seen(std::uint16_t queue) {
  queued_packet seen;
  seen.queue = queue;
  watch_.received(std::span(&seen, 1), clock_.now_nanoseconds());
}

std::uint64_t filter_daemon::ticks_now() {
  std::int64_t since = clock_.now_nanoseconds() - start_nanoseconds_;
  return since > 0 ? static_cast<std::uint64_t>(since / tick_nanoseconds) : 0;
}

void filter_daemon::catch_up() {
  // drain() or send_remaining_control() can have taken the module past the clock; the maximum
  // keeps the target from lying behind the tick already reached.
  std::uint64_t target = std::max(ticks_now(), tick());
  // The datagrams go first, each moving time to its own tick; advancing straight to the target
  // would send them late.
  send_control_until(target);
  advance_to(target);
}

// Each timer due on the way runs at its own tick; how far behind the
// present it ran is its lag, none when the clock is the packets' own.
void filter_daemon::advance_to(std::uint64_t target) {
  bool ran = false;
  fast_path_timers_due(target);
  module_->advance_to(target, [this, target, &ran](std::uint64_t due) {
    lag_.record(settings_.packet_time ? 0 : target - due);
    ran = true;
  });
  if (ran)
    fast_path_timers_ran();
  if (counts_)
    watch_.tend(*counts_, clock_.now_nanoseconds());
}

std::optional<std::int64_t> filter_daemon::next_wake() const {
  std::optional<std::int64_t> wake = watch_.next_deadline();
  if (std::optional<std::uint64_t> due = module_->next_timer()) {
    std::int64_t timer = start_nanoseconds_ + static_cast<std::int64_t>(*due) * tick_nanoseconds;
    wake = std::min(wake.value_or(timer), timer);
  }
  return wake;
}

std::uint64_t filter_daemon::tick() const {
  return module_ ? module_->now() : 0;
}

void filter_daemon::start_reload(reload_answer answer) {
  reload_.start(std::move(answer));
}

void filter_daemon::log_counters() {
  queue_stats all;
  queue_counters all_counters;
  for (const auto &[number, stats] : stats_) {
    queue_counters counters = counts_ ? counts_->counters(number) : queue_counters{};
    log_.info(fmt::format("queue {}: {} packets, {} accepted, {} dropped, {} not IPv4, {} "
                          "malformed; {}",
                          number, stats.packets, stats.accepted, stats.dropped, stats.not_ipv4,
                          stats.malformed, unfiltered_text(counters)));
    all.packets += stats.packets;
    all.accepted += stats.accepted;
    all.dropped += stats.dropped;
    all.not_ipv4 += stats.not_ipv4;
    all.malformed += stats.malformed;
    all_counters.unfiltered += counters.unfiltered;
    all_counters.full_checks += counters.full_checks;
    all_counters.found_full += counters.found_full;
    all_counters.kernel_dropped += counters.kernel_dropped;
  }
  if (stats_.size() > 1)
    log_.info(fmt::format("all queues: {} packets, {} accepted, {} dropped, {} not IPv4, {} "
                          "malformed; {}",
                          all.packets, all.accepted, all.dropped, all.not_ipv4, all.malformed,
                          unfiltered_text(all_counters)));
  if (counts_ && (!queue_ || queue_->fd() >= 0))
    log_.info(fmt::format("queue socket: {} overruns (ENOBUFS)", counts_->enobufs()));
  log_.info(fmt::format("timer lag: p50 {} ticks, p99 {} ticks, max {} ticks over {} timer ticks",
                        lag_.percentile(500), lag_.percentile(990), lag_.max(), lag_.samples()));
  if (module_ && module_->partial_records() != 0)
    log_.error(fmt::format("{} notification datagrams ended in a partial record",
                           module_->partial_records()));
}

std::string filter_daemon::stop() {
  if (fast_path_)
    fast_path_->fold_renewals(); // the last renewals it saw reach the module
  fast_path_.reset();            // detached before the module it caches goes
  queue_.reset();
  counts_ = nullptr;
  std::string left;
  if (module_) {
    module_->collect();
    rules_.clear();
    left = module_->shut_down();
    path_.reset();
    module_.reset();
  }
  return left;
}

filter_summary filter_daemon::summary() const {
  filter_summary summary;
  summary.rules_path = settings_.rules_path;
  summary.chain = settings_.chain;
  summary.end_tick = tick();
  for (const auto &[number, stats] : stats_) {
    summary.accepted += stats.accepted - stats.not_ipv4 - stats.malformed;
    summary.dropped += stats.dropped;
  }
  summary.notification_pending = module_ && module_->notification_pending();
  summary.rules = rules_.rules();
  summary.policies = rules_.policies();
  fold_fast_path(summary);
  summary.lists = [](list_visitor &visitor) { visit_lists(visitor); };
  return summary;
}

} // namespace veskorind
