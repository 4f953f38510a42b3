// What the daemon's tests drive it with: the fake clock and queue of
// daemon_fakes.hpp, a filter_observer that keeps every event, and rule files
// written to a temporary directory.
#pragma once

#include "daemon_fakes.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace daemon_bed {

struct event {
  std::string kind; // "control", "notification" or "log"
  std::uint64_t tick = 0;
  std::vector<record> records;
  std::string line;
};

class recording_reporter final : public filter_observer {
public:
  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    events.push_back(event{"control", tick, {records.begin(), records.end()}, ""});
  }
  void notification(std::uint64_t tick, std::span<const record> records) override {
    events.push_back(event{"notification", tick, {records.begin(), records.end()}, ""});
  }
  void kernel_log(std::uint64_t tick, std::string_view line) override {
    events.push_back(event{"log", tick, {}, std::string(line)});
  }
  void summary(const filter_summary &) override {}

  // The notifications, as (tick, op, low) of each record.
  [[nodiscard]] std::vector<std::tuple<std::uint64_t, u32, u32>> notified() const {
    std::vector<std::tuple<std::uint64_t, u32, u32>> seen;
    for (const event &e : events)
      if (e.kind == "notification")
        for (const record &r : e.records)
          seen.emplace_back(e.tick, r.op, r.low);
    return seen;
  }

  std::vector<event> events;
};

// A file of the test's own, removed with the object.
class temp_file {
public:
  temp_file(const std::string &name, const std::string &text)
      : path_(std::filesystem::path(::testing::TempDir()) /
              (std::to_string(::getpid()) + "-" + name)) {
    write(text);
  }
  ~temp_file() { std::filesystem::remove(path_); }
  void write(const std::string &text) const { std::ofstream(path_) << text; }
  [[nodiscard]] std::string path() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

// A daemon on a fake clock and queue, its log kept in a string.
class bed {
public:
  explicit bed(const std::string &rules_text, veskorind::daemon_settings settings = {})
      : rules_("rules-" + std::to_string(++files_made()) + ".txt", rules_text),
        daemon_(with_path(std::move(settings)), clock, events, logger) {}

  // Starts the daemon with the rules and control lines given, binds the
  // fake queue; expects no refusal.
  void start(const std::string &control_text = "") {
    diagnostics errors;
    std::ifstream in(rules_.path());
    rule_set rules = parse_rules(rules_.path(), in, errors);
    std::istringstream control_in(control_text);
    std::vector<control_datagram> control =
        group_by_time(parse_control("control", control_in, control_times::refused, errors));
    ASSERT_EQ(errors, diagnostics{});
    ASSERT_EQ(daemon_.start(std::move(rules), control), diagnostics{});
    daemon_.bind(
        [this](std::span<const std::uint16_t>) {
          auto made = std::make_unique<fake_queue>(queue_record);
          queue = made.get();
          return made;
        },
        queues);
  }

  // Hands one batch to the daemon and returns its verdicts.
  std::vector<veskorind::verdict> handle(const std::vector<packet_input> &batch) {
    queue->add_batch(batch);
    daemon_.handle_packets();
    return queue_record.verdicts.back();
  }

  void rewrite_rules(const std::string &text) { rules_.write(text); }
  [[nodiscard]] const std::string &rules_path() const { return settings_path_; }
  [[nodiscard]] std::string log_text() const { return log_out.str(); }
  veskorind::filter_daemon &daemon() { return daemon_; }

  fake_clock clock;
  recording_reporter events;
  std::ostringstream log_out;
  veskorind::logger logger{log_out};
  daemon_bed::queue_record queue_record;
  fake_queue *queue = nullptr;
  std::vector<std::uint16_t> queues{0};

private:
  static int &files_made() {
    static int count = 0;
    return count;
  }
  veskorind::daemon_settings with_path(veskorind::daemon_settings settings) {
    settings.rules_path = settings_path_ = rules_.path();
    return settings;
  }

  temp_file rules_;
  std::string settings_path_;
  veskorind::filter_daemon daemon_;
};

} // namespace daemon_bed
