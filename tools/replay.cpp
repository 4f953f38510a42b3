#include "tools/replay.hpp"

#include "frontend/install.hpp"
#include "frontend/list_snapshot.hpp"
#include "frontend/session.hpp"

#include "tools/capture_span.hpp"
#include "tools/clock.hpp"
#include "tools/link_layer.hpp"
#include "tools/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace {

// Steps back of one capture's clock that are shown one by one; the
// rest are counted.
constexpr std::uint64_t steps_back_shown = 10;
// The sweep's timer is always pending while the module is loaded; any
// other pending timer is a notification waiting to be broadcast.
constexpr std::size_t timers_when_idle = 1;

// The frames of several captures in time order (see replay.hpp).
class capture_merge {
public:
  explicit capture_merge(std::vector<std::unique_ptr<capture_file>> &files)
      : files_(files), pending_(files.size()) {
    for (std::size_t i = 0; i < files_.size(); ++i)
      pending_[i] = files_[i]->next();
  }

  struct next_frame {
    captured_frame frame;
    std::size_t file;
  };

  // The next frame, valid until the following call.
  std::optional<next_frame> next() {
    if (taken_) {
      pending_[*taken_] = files_[*taken_]->next();
      taken_.reset();
    }
    std::optional<std::size_t> earliest;
    for (std::size_t i = 0; i < pending_.size(); ++i)
      if (pending_[i] && (!earliest || pending_[i]->nanoseconds < pending_[*earliest]->nanoseconds))
        earliest = i;
    if (!earliest)
      return std::nullopt;
    taken_ = earliest;
    return next_frame{*pending_[*earliest], *earliest};
  }

  [[nodiscard]] std::uint64_t position() const {
    std::uint64_t sum = 0;
    for (const auto &file : files_)
      sum += file->position();
    return sum;
  }

private:
  std::vector<std::unique_ptr<capture_file>> &files_;
  std::vector<std::optional<captured_frame>> pending_;
  std::optional<std::size_t> taken_;
};

class replayer {
public:
  replayer(replay_request &request, reporter &out) : request_(request), out_(out) {
    for (const auto &file : request_.captures) {
      capture_summary capture;
      capture.path = file->path();
      captures_.push_back(capture);
    }
  }

  replay_result run() {
    std::vector<installed_rule> installed;
    diagnostics refused = install_rules(request_.rules_path, request_.rules, installed);
    if (!refused.empty())
      return finish(replay_result{replay_outcome::refused, std::move(refused)});
    installed_ = std::move(installed);
    replay_captures();
    send_control_until(std::nullopt);
    if (request_.drain)
      drain();
    report_events(clock_.now());
    out_.summary(summarise());
    replay_result result;
    for (const capture_summary &capture : captures_)
      if (!capture.damage.empty()) {
        result.outcome = replay_outcome::damaged;
        result.messages.push_back(capture.damage);
      }
    return finish(std::move(result));
  }

private:
  void replay_captures() {
    std::uint64_t total = 0;
    for (const auto &file : request_.captures)
      total += file->size();
    progress_.emplace(request_.progress, total);
    capture_merge merge(request_.captures);
    std::uint64_t frames = 0;
    send_control_until(0);
    while (std::optional<capture_merge::next_frame> next = merge.next()) {
      if (!start_)
        start_ = next->frame.nanoseconds;
      std::optional<std::uint64_t> due = due_tick(next->frame.nanoseconds, next->file);
      if (!due)
        continue;
      std::uint64_t tick = std::max(*due, clock_.now());
      send_control_until(tick);
      advance_to(tick);
      replay_frame(next->frame, captures_[next->file], request_.captures[next->file]->link_type());
      if (++frames % 1024 == 0)
        progress_->update(merge.position(), frames);
    }
    progress_.reset();
    for (std::size_t i = 0; i < captures_.size(); ++i) {
      captures_[i].frames = request_.captures[i]->frames_read();
      captures_[i].damage = request_.captures[i]->damage();
    }
  }

  // The tick at which a frame of capture `file` is due, after noting a
  // step back of that capture's clock; none when the frame lies beyond the
  // longest replay, where the capture is then taken as broken.
  std::optional<std::uint64_t> due_tick(std::int64_t nanoseconds, std::size_t file) {
    capture_file &capture = *request_.captures[file];
    std::int64_t before = last_stamp_[file].value_or(*start_);
    last_stamp_[file] = nanoseconds;
    if (nanoseconds < before)
      step_back(capture, captures_[file], nanoseconds_between(nanoseconds, before));
    std::optional<std::uint64_t> tick = tick_of_frame(nanoseconds, *start_);
    if (!tick)
      (void)capture.stop(span_exceeded(capture.path(), capture.frames_read(),
                                       nanoseconds_between(before, nanoseconds)));
    return tick;
  }

  // The kernel's clock never goes back: the frame is replayed at the
  // present, and the user is told, for a capture whose clock stepped back
  // replays that stretch of traffic at one instant.
  void step_back(const capture_file &file, capture_summary &capture, std::int64_t size) {
    ++capture.steps_back;
    if (capture.steps_back > steps_back_shown)
      return;
    std::string message = fmt::format(
        "{}: packet {}: the capture's clock steps back {} s; the replay holds its own clock",
        file.path(), file.frames_read(), format_nanoseconds(size));
    if (capture.steps_back == steps_back_shown)
      message += fmt::format(" (further steps back in {} are only counted)", file.path());
    warn(message);
  }

  void warn(const std::string &message) {
    erase_progress();
    if (request_.warnings != nullptr)
      *request_.warnings << message << '\n';
    out_.warning(clock_.now(), message);
  }

  void replay_frame(const captured_frame &frame, capture_summary &capture, int link_type) {
    frame_contents contents = frame_ipv4(link_type, frame.bytes, frame.wire_length);
    if (contents.kind == frame_kind::other) {
      ++capture.other;
      return;
    }
    if (contents.kind == frame_kind::malformed) {
      ++capture.malformed;
      return;
    }
    ++capture.ipv4;
    std::span<const std::uint8_t> bytes = contents.packet;
    if (bytes.size() >= contents.total_length) {
      bytes = bytes.first(contents.total_length); // without link-layer padding
    } else {
      // Cut short by the capture's snapshot length: the rest of the packet
      // is made up of zeros, so that byte counters see its real length.
      padded_.assign(bytes.begin(), bytes.end());
      padded_.resize(contents.total_length, 0);
      bytes = padded_;
    }
    host::packet packet(bytes);
    unsigned int verdict = host::filter_packet(chain_, packet.skb());
    ++(verdict == NF_DROP ? dropped_ : accepted_);
    out_.packet(clock_.now(), verdict == NF_DROP);
    report_events(clock_.now());
  }

  // Sends every control datagram due by `tick` (all when none), each at
  // its own time.
  void send_control_until(std::optional<std::uint64_t> tick) {
    for (; next_control_ < request_.control.size(); ++next_control_) {
      const control_datagram &datagram = request_.control[next_control_];
      std::uint64_t at = datagram.at.value_or(0);
      if (tick && at > *tick)
        return;
      advance_to(at);
      std::vector<std::uint8_t> bytes = encode_native(datagram.records);
      int sent = module_.controller().send(bytes);
      if (sent != static_cast<int>(bytes.size()))
        throw std::runtime_error(fmt::format("sending a control datagram failed ({})", sent));
      erase_progress();
      out_.control_sent(clock_.now(), datagram.records);
      report_events(clock_.now());
    }
  }

  void advance_to(std::uint64_t tick) {
    clock_.advance_to(tick, [this](std::uint64_t at) { report_events(at); });
  }

  // Time runs on, timer by timer, until nothing is left to expire or to
  // announce.
  void drain() {
    while (entries_queued() || host::pending_timers() > timers_when_idle) {
      std::optional<std::uint64_t> due = clock_.next_timer();
      if (!due)
        return;
      advance_to(*due);
    }
  }

  void report_events(std::uint64_t tick) {
    std::vector<std::string> lines = module_.new_log_lines();
    if (!lines.empty() || module_.listener().queued() != 0)
      erase_progress();
    for (const std::string &line : lines)
      out_.kernel_log(tick, line);
    while (std::optional<host::datagram> datagram = module_.listener().recv()) {
      decoded_records decoded = decode_native(datagram->data);
      if (decoded.trailing != 0)
        throw std::runtime_error(fmt::format("a notification of {} bytes holds a partial record",
                                             datagram->data.size()));
      out_.notification(tick, decoded.records);
    }
  }

  // Output to the same terminal would otherwise run into the bar; the
  // next update draws it again.
  void erase_progress() {
    if (progress_)
      progress_->erase();
  }

  replay_summary summarise() {
    replay_summary summary;
    summary.rules_path = request_.rules_path;
    summary.chain = request_.chain;
    summary.end_tick = clock_.now();
    summary.start_nanoseconds = start_;
    summary.accepted = accepted_;
    summary.dropped = dropped_;
    summary.captures = captures_;
    summary.notification_pending = host::pending_timers() > timers_when_idle;
    for (const installed_rule &installed : installed_)
      summary.rules.push_back(
          rule_summary{.line = installed.rule->line,
                       .chain = installed.rule->chain,
                       .text = installed.rule->text,
                       .counters = host::rule_counters(host::filter_table, installed.rule->chain,
                                                       installed.index)});
    for (const char *chain : host::builtin_chains)
      summary.policies.push_back(
          policy_summary{.chain = chain,
                         .policy = policy_of(chain),
                         .counters = host::policy_counters(host::filter_table, chain)});
    summary.lists = [](list_visitor &visitor) { visit_lists(visitor); };
    return summary;
  }

  std::string policy_of(const std::string &chain) const {
    for (const chain_declaration &declared : request_.rules.chains)
      if (declared.name == chain)
        return declared.policy;
    return "ACCEPT";
  }

  replay_result finish(replay_result result) {
    std::string left = module_.shut_down();
    if (!left.empty()) {
      result.outcome = replay_outcome::internal_error;
      result.messages.push_back("left behind after unloading the module: " + left);
    }
    return result;
  }

  replay_request &request_;
  reporter &out_;
  module_session module_;
  const host::chain_handle chain_ = host::find_chain(host::filter_table, request_.chain);
  replay_clock clock_;
  std::vector<capture_summary> captures_;
  std::optional<std::int64_t> start_; // timestamp of tick 0, the first frame read
  std::vector<std::optional<std::int64_t>> last_stamp_ =
      std::vector<std::optional<std::int64_t>>(request_.captures.size());
  std::vector<installed_rule> installed_;
  std::size_t next_control_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t dropped_ = 0;
  std::vector<std::uint8_t> padded_;
  std::optional<progress_bar> progress_;
};

} // namespace

std::vector<list_snapshot> copy_lists(const replay_summary &summary) {
  list_collector copies;
  if (summary.lists)
    summary.lists(copies);
  return std::move(copies.lists);
}

bool replay_summary::damaged() const {
  return std::any_of(captures.begin(), captures.end(),
                     [](const capture_summary &capture) { return !capture.damage.empty(); });
}

replay_result replay(replay_request &request, reporter &out) {
  try {
    return replayer(request, out).run();
  } catch (const std::runtime_error &error) {
    return replay_result{replay_outcome::internal_error, {error.what()}};
  }
}
