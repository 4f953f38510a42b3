#include "daemon/core/filter_daemon.hpp"

#include "daemon/queue/ipv4_header.hpp"

#include "frontend/input_file.hpp"
#include "frontend/list_snapshot.hpp"
#include "frontend/records.hpp"

#include <fmt/format.h>

#include <sstream>

#include <algorithm>
#include <stdexcept>

namespace live {

namespace {

constexpr std::int64_t nanoseconds_per_tick = 1'000'000'000 / HZ;
constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
// The longest packet an IPv4 header can announce.
constexpr std::size_t largest_packet = 65535;
// The sweep's timer is always pending while the module is loaded; any
// other pending timer is a notification waiting to be broadcast.
constexpr std::size_t timers_when_idle = 1;

} // namespace

filter_daemon::filter_daemon(daemon_settings settings, clock &time, reporter &events, logger &log)
    : settings_(std::move(settings)), clock_(time), events_(events), log_(log),
      packet_bytes_(largest_packet, 0) {}

filter_daemon::~filter_daemon() = default;

diagnostics filter_daemon::start(rule_set rules, const std::vector<control_datagram> &control) {
  session_options options;
  options.boot.start_jiffies = settings_.start_jiffies;
  module_.emplace(options);
  ticks_.emplace();
  input_ = host::find_chain(host::filter_table, host::input_chain);
  forward_ = host::find_chain(host::filter_table, host::forward_chain);
  output_ = host::find_chain(host::filter_table, host::output_chain);
  other_hooks_ = host::find_chain(host::filter_table, settings_.chain);
  if (!other_hooks_)
    throw std::runtime_error(fmt::format("the filter table has no chain {}", settings_.chain));
  start_nanoseconds_ = clock_.now_nanoseconds();
  diagnostics refused = rules_.replace(settings_.rules_path, std::move(rules));
  if (!refused.empty())
    return refused;
  for (const control_datagram &datagram : control)
    send_control(datagram);
  report_events(tick());
  return {};
}

void filter_daemon::send_control(const control_datagram &datagram) {
  std::vector<std::uint8_t> bytes = encode_native(datagram.records);
  int sent = module_->controller().send(bytes);
  if (sent != static_cast<int>(bytes.size()))
    throw std::runtime_error(fmt::format("sending a control datagram failed ({})", sent));
  events_.control_sent(tick(), datagram.records);
  report_events(tick());
}

int filter_daemon::send_from(host::user_socket &from, std::span<const std::uint8_t> datagram,
                             std::span<const record> records, bool privileged,
                             std::vector<std::string> *log_lines) {
  catch_up();
  int sent = from.send(datagram);
  if (privileged)
    events_.control_sent(tick(), records);
  report_events(tick(), log_lines);
  return sent;
}

void filter_daemon::bind(const queue_factory &open, std::span<const std::uint16_t> queues) {
  queue_ = open(queues);
  queue_numbers_.assign(queues.begin(), queues.end());
  for (std::uint16_t number : queues)
    stats_[number];
}

std::size_t filter_daemon::handle_packets() {
  std::span<const queued_packet> batch = queue_->receive();
  log_enobufs();
  if (batch.empty())
    return 0;
  catch_up();
  verdicts_.clear();
  for (const queued_packet &packet : batch)
    verdicts_.push_back(filter(packet));
  queue_->send_verdicts(verdicts_);
  report_events(tick());
  return batch.size();
}

verdict filter_daemon::filter(const queued_packet &packet) {
  queue_stats &stats = stats_[packet.queue];
  ++stats.packets;
  packet_view view = inspect(packet);
  if (view.kind != packet_kind::ipv4) {
    ++(view.kind == packet_kind::not_ipv4 ? stats.not_ipv4 : stats.malformed);
    ++stats.accepted;
    return verdict::accept;
  }
  // The filter sees the packet at its full length, so that byte counters
  // count what the header announces; past the copied bytes it holds zeros.
  std::span<const std::uint8_t> copied =
      packet.network.first(std::min(packet.network.size(), view.total_length));
  std::copy(copied.begin(), copied.end(), packet_bytes_.begin());
  unsigned int decision = NF_ACCEPT;
  {
    host::packet skb(std::span<const std::uint8_t>(packet_bytes_).first(view.total_length));
    decision = host::filter_packet(chain_of(packet.from), skb.skb());
  }
  std::fill_n(packet_bytes_.begin(), copied.size(), 0);
  if (decision == NF_DROP) {
    ++stats.dropped;
    return verdict::drop;
  }
  ++stats.accepted;
  return verdict::accept;
}

host::chain_handle filter_daemon::chain_of(hook from) const {
  switch (from) {
  case hook::input:
    return input_;
  case hook::forward:
    return forward_;
  case hook::output:
    return output_;
  case hook::prerouting:
  case hook::postrouting:
    break;
  }
  return other_hooks_;
}

std::uint64_t filter_daemon::ticks_now() {
  std::int64_t since = clock_.now_nanoseconds() - start_nanoseconds_;
  return since > 0 ? static_cast<std::uint64_t>(since / nanoseconds_per_tick) : 0;
}

void filter_daemon::catch_up() {
  std::uint64_t target = std::max(ticks_now(), tick());
  ticks_->advance_to(target, [this, target](std::uint64_t due) {
    lag_.record(target - due);
    report_events(due);
  });
}

std::optional<std::int64_t> filter_daemon::next_wake() const {
  std::optional<std::uint64_t> due = ticks_->next_timer();
  if (!due)
    return std::nullopt;
  return start_nanoseconds_ + static_cast<std::int64_t>(*due) * nanoseconds_per_tick;
}

std::uint64_t filter_daemon::tick() const {
  return ticks_ ? ticks_->now() : 0;
}

void filter_daemon::report_events(std::uint64_t at, std::vector<std::string> *log_lines) {
  for (const std::string &line : module_->new_log_lines()) {
    events_.kernel_log(at, line);
    if (log_lines)
      log_lines->push_back(line);
  }
  while (std::optional<host::datagram> datagram = module_->listener().recv()) {
    decoded_records decoded = decode_native(datagram->data);
    if (decoded.trailing != 0)
      log_.error(
          fmt::format("a notification of {} bytes holds a partial record", datagram->data.size()));
    ++notifications_.datagrams;
    for (const record &r : decoded.records)
      ++(r.op == VESKORIN_OP_ADD ? notifications_.add_records : notifications_.del_records);
    events_.notification(at, decoded.records);
  }
}

bool filter_daemon::reload() {
  const std::string &path = settings_.rules_path;
  diagnostics errors;
  rule_set rules;
  if (std::optional<std::string> text = read_input(path, errors)) {
    std::istringstream in(*text);
    rules = parse_rules(path, in, errors);
  }
  if (errors.empty()) {
    catch_up();
    errors = rules_.replace(path, std::move(rules));
    report_events(tick());
  }
  for (const std::string &error : errors)
    log_.error(error);
  if (!errors.empty()) {
    log_.warning(fmt::format("{} not reloaded: the rules in place stay", path));
    return false;
  }
  log_.info(fmt::format("{} reloaded", path));
  return true;
}

// One line at most a second, naming each queue whose count grew.
void filter_daemon::log_enobufs() {
  std::int64_t now = clock_.now_nanoseconds();
  if (enobufs_logged_at_ && now - *enobufs_logged_at_ < nanoseconds_per_second)
    return;
  std::string grown;
  for (std::uint16_t number : queue_numbers_) {
    std::uint64_t count = queue_->counters(number).enobufs;
    std::uint64_t &logged = enobufs_logged_[number];
    if (count == logged)
      continue;
    grown += fmt::format("{}queue {}: {} more ({} in all)", grown.empty() ? "" : ", ", number,
                         count - logged, count);
    logged = count;
  }
  if (grown.empty())
    return;
  log_.warning(fmt::format("the kernel dropped queued packets for want of room: {}", grown));
  enobufs_logged_at_ = now;
}

void filter_daemon::log_counters() {
  for (const auto &[number, stats] : stats_)
    log_.info(fmt::format("queue {}: {} packets, {} accepted, {} dropped, {} not IPv4, {} "
                          "malformed, {} ENOBUFS",
                          number, stats.packets, stats.accepted, stats.dropped, stats.not_ipv4,
                          stats.malformed, queue_ ? queue_->counters(number).enobufs : 0));
  log_.info(fmt::format("timer lag: p50 {} ticks, p99 {} ticks, max {} ticks over {} timer ticks",
                        lag_.percentile(500), lag_.percentile(990), lag_.max(), lag_.samples()));
}

std::string filter_daemon::stop() {
  queue_.reset();
  std::string left;
  if (module_) {
    report_events(tick());
    rules_.clear();
    left = module_->shut_down();
    module_.reset();
  }
  return left;
}

replay_summary filter_daemon::summary() const {
  replay_summary summary;
  summary.rules_path = settings_.rules_path;
  summary.chain = settings_.chain;
  summary.end_tick = tick();
  for (const auto &[number, stats] : stats_) {
    summary.accepted += stats.accepted - stats.not_ipv4 - stats.malformed;
    summary.dropped += stats.dropped;
  }
  summary.notification_pending = host::pending_timers() > timers_when_idle;
  summary.rules = rules_.rules();
  summary.policies = rules_.policies();
  summary.lists = [](list_visitor &visitor) { visit_lists(visitor); };
  return summary;
}

} // namespace live
