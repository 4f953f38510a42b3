#include "tools/replay.hpp"

#include "frontend/install.hpp"
#include "frontend/list_snapshot.hpp"
#include "frontend/module_driver.hpp"

#include "captures/replay_frames.hpp"
#include "tools/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace {

class replayer final : public module_observer {
public:
  replayer(replay_request &request, filter_observer &out)
      : request_(request), out_(out), module_(session_options{}, *this) {}

  replay_result run() {
    std::vector<installed_rule> installed;
    diagnostics refused = install_rules(request_.rules_path, request_.rules, installed);
    if (!refused.empty())
      return finish(replay_result{replay_outcome::refused, std::move(refused)});
    installed_ = std::move(installed);
    replay_frames frames(
        request_.captures, [this](const std::string &message) { warn(message); },
        {.outgoing = outgoing_chain_, .interfaces_tested = request_.rules.tests_interfaces()});
    replay_captures(frames);
    send_control_until(std::nullopt);
    if (request_.drain)
      module_.drain(timers_ran_);
    module_.collect();
    out_.summary(summarise(frames));
    replay_result result;
    for (const capture_summary &capture : frames.captures())
      if (!capture.damage.empty()) {
        result.outcome = replay_outcome::damaged;
        result.messages.push_back(capture.damage);
      }
    if (std::uint64_t partial = module_.partial_records(); partial != 0) {
      result.outcome = replay_outcome::internal_error;
      result.messages.push_back(
          fmt::format("{} notification datagrams ended in a partial record", partial));
    }
    return finish(std::move(result));
  }

  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    erase_progress();
    out_.control_sent(tick, records);
  }
  void notification(std::uint64_t tick, std::span<const record> records) override {
    erase_progress();
    out_.notification(tick, records);
  }
  void kernel_log(std::uint64_t tick, std::string_view line) override {
    erase_progress();
    out_.kernel_log(tick, line);
  }
  // The tick is left unused because warn stamps the message with the module's present time.
  void partial_record(std::uint64_t /*tick*/, std::string_view message) override {
    warn(std::string(message));
  }

private:
  void replay_captures(replay_frames &frames) {
    progress_.emplace(request_.progress, frames.size());
    std::uint64_t count = 0;
    send_control_until(0);
    while (std::optional<replay_frames::frame> next = frames.next()) {
      std::uint64_t tick = std::max(next->due, module_.now());
      send_control_until(tick);
      module_.advance_to(tick, timers_ran_);
      if (next->contents.kind == frame_kind::ipv4)
        replay_packet(next->contents, next->interface);
      if (++count % 1024 == 0)
        progress_->update(frames.position(), count);
    }
    progress_.reset();
  }

  void warn(const std::string &message) {
    erase_progress();
    if (request_.warnings != nullptr)
      *request_.warnings << message << '\n';
    out_.warning(module_.now(), message);
  }

  void replay_packet(const frame_contents &contents, std::string_view interface) {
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
    const kernel::packet_interfaces interfaces =
        outgoing_chain_ ? kernel::packet_interfaces{.in = {}, .out = interface}
                        : kernel::packet_interfaces{.in = interface, .out = {}};
    unsigned int verdict = module_.filter(chain_, bytes, interfaces);
    ++(verdict == NF_DROP ? dropped_ : accepted_);
    out_.packet(module_.now(), verdict == NF_DROP);
    module_.collect();
  }

  // Sends every control datagram due by `tick` (all when none), each at
  // its own time.
  void send_control_until(std::optional<std::uint64_t> tick) {
    for (; next_control_ < request_.control.size(); ++next_control_) {
      const control_datagram &datagram = request_.control[next_control_];
      std::uint64_t at = datagram.at.value_or(0);
      if (tick && at > *tick)
        return;
      module_.advance_to(at, timers_ran_);
      int sent = module_.send_control(datagram.records);
      if (sent != static_cast<int>(datagram.records.size() * record_size))
        throw std::runtime_error(fmt::format("sending a control datagram failed ({})", sent));
    }
  }

  // Output to the same terminal would otherwise run into the bar; the
  // next update draws it again.
  void erase_progress() {
    if (progress_)
      progress_->erase();
  }

  filter_summary summarise(const replay_frames &frames) {
    filter_summary summary;
    summary.rules_path = request_.rules_path;
    summary.chain = request_.chain;
    summary.end_tick = module_.now();
    summary.start_nanoseconds = frames.start();
    summary.accepted = accepted_;
    summary.dropped = dropped_;
    summary.captures = frames.captures();
    summary.notification_pending = module_.notification_pending();
    for (const installed_rule &installed : installed_)
      summary.rules.push_back(
          rule_summary{.line = installed.rule->line,
                       .chain = installed.rule->chain,
                       .text = installed.rule->text,
                       .counters = kernel::rule_counters(kernel::filter_table,
                                                         installed.rule->chain, installed.index),
                       .lists = lists_of(installed.rule->request)});
    for (const char *chain : kernel::builtin_chains)
      summary.policies.push_back(
          policy_summary{.chain = chain,
                         .policy = policy_of(chain),
                         .counters = kernel::policy_counters(kernel::filter_table, chain)});
    summary.lists = [](list_visitor &visitor) { visit_lists(visitor); };
    return summary;
  }

  std::string policy_of(const std::string &chain) const {
    for (const chain_declaration &declared : request_.rules.chains)
      if (declared.name == chain)
        return declared.policy;
    // A builtin chain that the rules do not declare is reported with this policy.
    return "ACCEPT";
  }

  // Both returns of run pass through here, so a refused rule set also unloads the module;
  // leftovers override whatever outcome was set.
  replay_result finish(replay_result result) {
    std::string left = module_.shut_down();
    if (!left.empty()) {
      result.outcome = replay_outcome::internal_error;
      result.messages.push_back("left behind after unloading the module: " + left);
    }
    return result;
  }

  replay_request &request_;
  filter_observer &out_;
  module_driver module_;
  const kernel::chain_handle chain_ = kernel::find_chain(kernel::filter_table, request_.chain);
  const bool outgoing_chain_ = request_.chain == kernel::output_chain;
  std::vector<installed_rule> installed_;
  std::size_t next_control_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t dropped_ = 0;
  std::vector<std::uint8_t> padded_;
  std::optional<progress_bar> progress_;
  const std::function<void(std::uint64_t)> timers_ran_ = [this](std::uint64_t due) {
    out_.timers_ran(due);
  };
};

} // namespace

replay_result replay(replay_request &request, filter_observer &out) {
  try {
    return replayer(request, out).run();
  } catch (const std::runtime_error &error) {
    return replay_result{replay_outcome::internal_error, {error.what()}};
  }
}
