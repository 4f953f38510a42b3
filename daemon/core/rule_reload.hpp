// Reloading the rules file while packets flow.
//
//   start()        a thread of its own reads and parses the file, so that
//                  a slow disk or a big set holds no packet; the file must
//                  be a regular one of at most 64 MiB (a FIFO or a device
//                  is refused at once), and memory that runs out on that
//                  thread fails the reload, not the daemon;
//   its eventfd    wakes the loop when the parse is done; then each turn
//                  of the loop does one bounded step of the rule table's
//                  replacement (rule_table::rules_per_step kernel calls),
//                  between batches of packets, until the switch and the
//                  removal of the old set are done;
//   the outcome    is logged, told to whoever asked, and the service
//                  manager hears RELOADING=1 (with MONOTONIC_USEC) at the
//                  start and READY=1 at the end.
//
// A reload asked for while one runs does not queue: however often it is
// asked meanwhile, one more reload follows the running one, and everyone
// who asked hears the follow-up's outcome.
#pragma once

#include "daemon/core/event_source.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/rule_table.hpp"
#include "report/list_names.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veskorind {

struct reload_outcome {
  bool ok = false;
  // "rules reloaded from FILE: N rules", or the parser's or the packet
  // filter's messages and "FILE not reloaded: the rules in place stay",
  // one a line, or "FILE not reloaded: out of memory; the rules in place
  // stay". Its last line is what the log says of a failure.
  std::string message;
};

using reload_answer = std::function<void(const reload_outcome &)>;

struct reload_hooks {
  // Called before and after each step that runs the module: time moves
  // to now first, and what the module logged is told afterwards.
  std::function<void()> before_step;
  std::function<void()> after_step;
  // Told "RELOADING=1\nMONOTONIC_USEC=N" and "READY=1"; may be empty.
  std::function<void(const char *state)> tell_manager;
  // Called before the first step that installs a new set, and when a
  // reload is over, whatever its outcome; may be empty.
  std::function<void()> installing;
  std::function<void()> over;
};

class rule_reload final : public event_source {
public:
  // Throws std::runtime_error when the eventfd cannot be made.
  // Rules may name lists by the names of `names`, which is read again at
  // each reload.
  rule_reload(std::string path, names_file_choice names, rule_table &table, logger &log,
              reload_hooks hooks);
  // A parse still reading (a slow disk) is left to end on its own; what
  // it finds is dropped.
  ~rule_reload() override;
  rule_reload(const rule_reload &) = delete;
  rule_reload &operator=(const rule_reload &) = delete;

  // Starts a reload, or has one follow the running one; `answer`, if
  // any, hears the outcome of the reload that covers this request.
  void start(reload_answer answer = {});
  // A reload is being read or installed.
  [[nodiscard]] bool running() const { return stage_ != stage::idle; }
  // Reloads finished, by outcome.
  [[nodiscard]] std::uint64_t succeeded() const { return succeeded_; }
  [[nodiscard]] std::uint64_t failed() const { return failed_; }

  [[nodiscard]] int fd() const override { return wake_; }
  // Takes the parse's result, or does the next step of the installation.
  void handle() override;
  void tend() override {}
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const override { return std::nullopt; }

  struct parse;

private:
  enum class stage { idle, reading, installing };

  void launch();
  void install_step();
  void finish(reload_outcome outcome);
  void wake() const;

  std::string path_;
  names_file_choice names_;
  rule_table &table_;
  logger &log_;
  reload_hooks hooks_;
  int wake_ = -1;
  stage stage_ = stage::idle;
  std::shared_ptr<parse> parse_;
  std::thread reader_;
  std::vector<reload_answer> answers_;   // of the reload running
  bool follow_up_ = false;               // one more reload after it
  std::vector<reload_answer> followers_; // of that follow-up
  std::uint64_t succeeded_ = 0;
  std::uint64_t failed_ = 0;
};

} // namespace veskorind
