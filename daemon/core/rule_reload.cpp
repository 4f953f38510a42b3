#include "daemon/core/rule_reload.hpp"

#include "frontend/input_file.hpp"

#include <fmt/format.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>

namespace veskorind {

// What the reading thread hands back, shared with it so that it may
// outlive the reload.
struct rule_reload::parse {
  std::mutex lock;
  bool done = false;
  rule_set rules;
  diagnostics errors;
  bool out_of_memory = false;
  int wake = -1; // the reload's eventfd, a descriptor of the thread's own

  ~parse() {
    if (wake >= 0)
      ::close(wake);
  }
};

namespace {

std::uint64_t monotonic_microseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 12 s and 345,678,900 ns give 12,345,678; the part below a microsecond is cut off.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
}

// Reads and parses on the reading thread. Memory that runs out there
// (a rule set too big for the machine) ends the reload, not the daemon:
// what was read so far is freed on the way out of the try. The names
// that rules may give lists are read again first.
void read_and_parse(const std::string &path, const names_file_choice &names_file,
                    const std::shared_ptr<rule_reload::parse> &into) {
  diagnostics errors;
  rule_set rules;
  bool out_of_memory = false;
  try {
    diagnostics found;
    rule_set parsed;
    std::optional<list_names> names;
    try {
      names = names_file.load();
    } catch (const input_error &error) {
      found.push_back(error.what());
    }
    if (names)
      if (std::optional<std::string> text = read_regular_input(path, rule_file_input, found)) {
        std::istringstream in(*text);
        parsed = parse_rules(path, in, found, names->lookup());
      }
    errors = std::move(found);
    rules = std::move(parsed);
  } catch (const std::bad_alloc &) {
    out_of_memory = true;
  }
  {
    std::lock_guard<std::mutex> held(into->lock);
    into->rules = std::move(rules);
    into->errors = std::move(errors);
    into->out_of_memory = out_of_memory;
    into->done = true;
  }
  std::uint64_t one = 1;
  (void)::write(into->wake, &one, sizeof one);
}

// A failed reload's message ends with what became of it.
std::string last_line(const std::string &message) {
  return message.substr(message.rfind('\n') + 1);
}

std::string joined(const diagnostics &lines) {
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n";
  return text;
}

} // namespace

rule_reload::rule_reload(std::string path, names_file_choice names, rule_table &table, logger &log,
                         reload_hooks hooks)
    : path_(std::move(path)), names_(std::move(names)), table_(table), log_(log),
      hooks_(std::move(hooks)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_ < 0)
    throw std::runtime_error(fmt::format("eventfd failed: {}", std::strerror(errno)));
}

rule_reload::~rule_reload() {
  // A reader still at work is let go rather than waited for, as its file may take long to read. It
  // can finish alone because it has its own copy of the path, a share of the parse and its own
  // duplicate of the descriptor.
  if (reader_.joinable()) {
    bool done = false;
    {
      std::lock_guard<std::mutex> held(parse_->lock);
      done = parse_->done;
    }
    if (done)
      reader_.join();
    else
      reader_.detach();
  }
  ::close(wake_);
}

void rule_reload::start(reload_answer answer) {
  // The running reload may have read the file before its latest change, so a request that comes
  // now needs another pass. All that arrive meanwhile share one: if B and C ask during A's reload,
  // a second reload answers both.
  if (stage_ != stage::idle) {
    if (!follow_up_)
      log_.info("a reload is running: one more follows it");
    follow_up_ = true;
    if (answer)
      followers_.push_back(std::move(answer));
    return;
  }
  if (answer)
    answers_.push_back(std::move(answer));
  launch();
}

void rule_reload::launch() {
  if (hooks_.tell_manager) {
    std::string state = fmt::format("RELOADING=1\nMONOTONIC_USEC={}", monotonic_microseconds());
    hooks_.tell_manager(state.c_str());
  }
  log_.info(fmt::format("reloading the rules from {}", path_));
  parse_ = std::make_shared<parse>();
  parse_->wake = ::dup(wake_);
  if (parse_->wake < 0) {
    finish(reload_outcome{false, fmt::format("{}: cannot be read: dup failed: {}\n{} not "
                                             "reloaded: the rules in place stay",
                                             path_, std::strerror(errno), path_)});
    return;
  }
  stage_ = stage::reading;
  try {
    reader_ = std::thread(read_and_parse, path_, names_, parse_);
  } catch (const std::system_error &error) {
    stage_ = stage::idle;
    finish(reload_outcome{false, fmt::format("{}: cannot be read: no thread: {}\n{} not "
                                             "reloaded: the rules in place stay",
                                             path_, error.what(), path_)});
  }
}

void rule_reload::handle() {
  std::uint64_t count = 0;
  (void)::read(wake_, &count, sizeof count);
  if (stage_ == stage::reading) {
    {
      std::lock_guard<std::mutex> held(parse_->lock);
      if (!parse_->done)
        return;
    }
    reader_.join();
    std::shared_ptr<parse> read = std::move(parse_);
    if (read->out_of_memory) {
      finish(reload_outcome{
          false, fmt::format("{} not reloaded: out of memory; the rules in place stay", path_)});
      return;
    }
    if (!read->errors.empty()) {
      for (const std::string &error : read->errors)
        log_.error(error);
      finish(reload_outcome{false,
                            joined(read->errors) +
                                fmt::format("{} not reloaded: the rules in place stay", path_)});
      return;
    }
    if (hooks_.installing)
      hooks_.installing();
    table_.begin(path_, std::move(read->rules));
    stage_ = stage::installing;
  }
  if (stage_ == stage::installing)
    install_step();
}

void rule_reload::install_step() {
  // The hooks enclose every single step, not the installation as a whole, so whatever they set up
  // must hold for one step at a time.
  if (hooks_.before_step)
    hooks_.before_step();
  bool over = table_.step();
  if (hooks_.after_step)
    hooks_.after_step();
  if (!over) {
    wake(); // the next step on the loop's next turn
    return;
  }
  // The table can still refuse rules that parsed well, and its errors are known only once the last
  // step is over.
  const diagnostics &refused = table_.finished();
  if (!refused.empty()) {
    for (const std::string &error : refused)
      log_.error(error);
    finish(reload_outcome{
        false, joined(refused) + fmt::format("{} not reloaded: the rules in place stay", path_)});
    return;
  }
  finish(reload_outcome{
      true, fmt::format("rules reloaded from {}: {} rules", path_, table_.rule_count())});
}

void rule_reload::finish(reload_outcome outcome) {
  stage_ = stage::idle;
  if (hooks_.over)
    hooks_.over();
  ++(outcome.ok ? succeeded_ : failed_);
  if (outcome.ok)
    log_.info(outcome.message);
  else
    log_.warning(last_line(outcome.message));
  if (hooks_.tell_manager)
    hooks_.tell_manager("READY=1");
  std::vector<reload_answer> told = std::move(answers_);
  answers_.clear();
  for (const reload_answer &answer : told)
    answer(outcome);
  if (follow_up_) {
    follow_up_ = false;
    answers_ = std::move(followers_);
    followers_.clear();
    launch();
  }
}

void rule_reload::wake() const {
  std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

} // namespace veskorind
