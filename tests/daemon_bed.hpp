// What the daemon's tests drive it with: the fake clock and queue of
// daemon_fakes.hpp, a filter_observer that keeps every event, rule files written
// to a temporary directory, and the daemon on them that every bed holds.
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
  // Writable by its owner alone, whatever the umask, as a names file must be.
  void write(const std::string &text) const {
    std::ofstream(path_) << text;
    std::filesystem::permissions(
        path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                   std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  }
  [[nodiscard]] std::string path() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

// What every bed of the daemon holds: the daemon on a fake clock, its
// rules in a file of the bed's own, its log kept in a string, and the
// record of what its fake queues were told.
class daemon_on_fakes {
public:
  daemon_on_fakes(const daemon_on_fakes &) = delete;
  daemon_on_fakes &operator=(const daemon_on_fakes &) = delete;

  void rewrite_rules(const std::string &text) { rules_.write(text); }
  [[nodiscard]] std::string rules_path() const { return rules_.path(); }
  [[nodiscard]] std::string log_text() const { return log_.str(); }
  veskorind::logger &logger() { return logger_; }
  veskorind::filter_daemon &daemon() { return daemon_; }

  fake_clock clock;
  recording_reporter events;
  daemon_bed::queue_record queue_record;
  fake_queue *queue = nullptr;

protected:
  daemon_on_fakes(const std::string &rules_text, veskorind::daemon_settings settings)
      : rules_("rules-" + std::to_string(++files_made()) + ".txt", rules_text),
        daemon_(with_path(std::move(settings)), clock, events, logger_) {}
  ~daemon_on_fakes() = default;

  // Starts the daemon with the rules and control lines given and binds
  // `queues` to a fake queue, which `dress` may set up further; expects no
  // refusal.
  void start_daemon(const std::string &control_text, std::vector<std::uint16_t> queues,
                    const std::function<void(fake_queue &)> &dress = {}) {
    diagnostics errors;
    std::ifstream in(rules_.path());
    rule_set rules = parse_rules(rules_.path(), in, errors);
    std::istringstream control_in(control_text);
    std::vector<control_datagram> control =
        group_by_time(parse_control("control", control_in, control_times::refused, errors));
    ASSERT_EQ(errors, diagnostics{});
    ASSERT_EQ(daemon_.start(std::move(rules), control), diagnostics{});
    daemon_.bind(
        [this, &dress](std::span<const std::uint16_t>) {
          auto made = std::make_unique<fake_queue>(queue_record);
          if (dress)
            dress(*made);
          queue = made.get();
          return made;
        },
        queues);
  }

private:
  static int &files_made() {
    static int count = 0;
    return count;
  }
  veskorind::daemon_settings with_path(veskorind::daemon_settings settings) const {
    settings.rules_path = rules_.path();
    return settings;
  }

  temp_file rules_;
  std::ostringstream log_;
  veskorind::logger logger_{log_};
  veskorind::filter_daemon daemon_;
};

// A daemon on a fake clock and queue, stepped by the test's own calls.
class bed : public daemon_on_fakes {
public:
  explicit bed(const std::string &rules_text, veskorind::daemon_settings settings = {})
      : daemon_on_fakes(rules_text, std::move(settings)) {}

  // Starts the daemon with the rules and control lines given, binds the
  // fake queue; expects no refusal.
  void start(const std::string &control_text = "") { start_daemon(control_text, queues); }

  // Hands one batch to the daemon and returns its verdicts.
  std::vector<veskorind::verdict> handle(const std::vector<packet_input> &batch) {
    queue->add_batch(batch);
    daemon().handle_packets();
    return queue_record.verdicts.back();
  }

  std::vector<std::uint16_t> queues{0};
};

} // namespace daemon_bed
