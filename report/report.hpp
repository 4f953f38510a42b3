// What a replay tells: the events in time order as they happen, then the
// summary. Written as text for people or as JSON Lines for programs.
#pragma once

#include "frontend/list_snapshot.hpp"
#include "frontend/records.hpp"
#include "kernel/host.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct capture_summary {
  std::string path;
  std::uint64_t frames = 0;
  std::uint64_t ipv4 = 0;
  std::uint64_t other = 0;      // frames that carry no IPv4 packet
  std::uint64_t malformed = 0;  // frames whose IPv4 header is unsound
  std::string damage;           // "" unless the file broke
  std::uint64_t steps_back = 0; // frames stamped earlier than the frame before them
  // Frames marked as going the other way than the chain's packets (sent
  // by this host, for INPUT and FORWARD), which were not replayed.
  std::uint64_t other_direction = 0;
  bool told_no_interface = false; // of a packet without interface, to rules that test one
};

struct rule_summary {
  unsigned line = 0;
  std::string chain;
  std::string text;
  kernel::counters counters;
  std::vector<std::uint32_t> lists; // the lists it names (lists_of)
};

struct policy_summary {
  std::string chain;
  std::string policy;
  kernel::counters counters;
};

struct filter_summary {
  std::string rules_path;
  std::string chain; // the chain packets went through
  std::uint64_t end_tick = 0;
  // Timestamp of tick 0, the first frame read, in nanoseconds since the
  // epoch; none when no capture held a frame.
  std::optional<std::int64_t> start_nanoseconds;
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
  // A notification buffer was still waiting for its timer when the replay
  // ended (without --drain); unloading drops it unsent.
  bool notification_pending = false;
  std::vector<capture_summary> captures;
  std::vector<rule_summary> rules;
  std::vector<policy_summary> policies;
  // Hands the module's lists to a visitor as they are read, list by list
  // and entry by entry (visit_lists); callable only while summary() runs,
  // since the module is unloaded afterwards.
  std::function<void(list_visitor &)> lists;
  [[nodiscard]] bool damaged() const;
};

// The summary's lists copied whole, for reporters that need them at once.
[[nodiscard]] std::vector<list_snapshot> copy_lists(const filter_summary &summary);

class filter_observer {
public:
  virtual ~filter_observer() = default;
  // `tick` counts ticks since the start of the replay.
  virtual void control_sent(std::uint64_t tick, std::span<const record> records) = 0;
  virtual void notification(std::uint64_t tick, std::span<const record> records) = 0;
  virtual void kernel_log(std::uint64_t tick, std::string_view line) = 0;
  // One packet went through the replayed chain; the text and JSON reports
  // tell only the totals of the summary.
  virtual void packet(std::uint64_t /*tick*/, bool /*dropped*/) {}
  // The timers due at `tick` ran, the expiry sweep among them; what they
  // broadcast was told before.
  virtual void timers_ran(std::uint64_t /*tick*/) {}
  // Something in the input that the replay went on past, such as a
  // capture's clock stepping back; the command shows it on stderr too.
  virtual void warning(std::uint64_t /*tick*/, std::string_view /*message*/) {}
  virtual void summary(const filter_summary &summary) = 0;
};

[[nodiscard]] std::unique_ptr<filter_observer> text_reporter(std::ostream &out);
[[nodiscard]] std::unique_ptr<filter_observer> json_reporter(std::ostream &out);
