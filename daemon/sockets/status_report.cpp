#include "daemon/sockets/status_report.hpp"

#include "client/messages.hpp"
#include "report/report_objects.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace veskorind {

namespace {

using json = report_json;

// Indent -1 puts the object on one line, and newlines inside strings are escaped, so the final
// newline is the only one. Bytes that are not valid UTF-8, in a path for instance, are replaced
// instead of making dump() throw.
std::string line(const json &object) {
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The queue rules' packets beside the verdicts, or why they are unknown.
status_queue_rule queue_rule_line(const queue_rule_status &rule) {
  if (!rule.count.problem.empty())
    return status_queue_rule{.found = false, .problem = rule.count.problem};
  return status_queue_rule{.found = true,
                           .problem = {},
                           .rules = rule.count.rules,
                           .packets = rule.count.packets,
                           .verdicts = rule.verdicts,
                           .passed_full_queue = rule.passed_full_queue()};
}

queue_totals totals_of(const queue_stats &stats, const queue_counters &counters) {
  return queue_totals{.packets = stats.packets,
                      .accepted = stats.accepted,
                      .dropped = stats.dropped,
                      .not_ipv4 = stats.not_ipv4,
                      .malformed = stats.malformed,
                      .verdict_messages = counters.messages,
                      .unfiltered = counters.unfiltered,
                      .found_full = counters.found_full,
                      .full_checks = counters.full_checks,
                      .kernel_dropped = counters.kernel_dropped};
}

void add_totals(queue_totals &into, const queue_totals &more) {
  into.packets += more.packets;
  into.accepted += more.accepted;
  into.dropped += more.dropped;
  into.not_ipv4 += more.not_ipv4;
  into.malformed += more.malformed;
  into.verdict_messages += more.verdict_messages;
  into.unfiltered += more.unfiltered;
  into.found_full += more.found_full;
  into.full_checks += more.full_checks;
  into.kernel_dropped += more.kernel_dropped;
}

// Each queue's line, and with several queues their sums: what the whole
// daemon filtered.
void queue_lines(filter_daemon &daemon, std::vector<json> &lines) {
  const std::int64_t now = daemon.clock_now();
  status_queues all{.queues = daemon.stats().size(), .counts = {}};
  for (const auto &[number, stats] : daemon.stats()) {
    status_queue queue{.queue = number,
                       .counts = totals_of(stats, daemon.counts().counters(number)),
                       .last_packet_age = std::nullopt};
    add_totals(all.counts, queue.counts);
    if (std::optional<std::int64_t> since = daemon.watch().since_last_packet(number, now))
      queue.last_packet_age = static_cast<double>(*since) / 1e9;
    lines.push_back(json(queue));
  }
  if (daemon.stats().size() > 1)
    lines.push_back(json(all));
}

status_timer_lag timer_lag_line(const timer_lag &lag) {
  status_timer_lag line{.samples = lag.samples(),
                        .p50 = lag.percentile(500),
                        .p99 = lag.percentile(990),
                        .max = lag.max(),
                        .sum = lag.sum(),
                        .at_most = std::vector<std::pair<std::uint64_t, std::uint64_t>>{}};
  for (std::uint64_t bound : {0, 1, 2, 5, 10, 25, 50, 100})
    line.at_most->emplace_back(bound, lag.at_most(bound));
  return line;
}

void daemon_lines(filter_daemon &daemon, const filter_summary &summary, std::vector<json> &lines) {
  lines.push_back(json(status_daemon{.tick = summary.end_tick,
                                     .rules = summary.rules_path,
                                     .chain = summary.chain,
                                     .pid = ::getpid(),
                                     .jiffies = static_cast<u32>(jiffies)}));
  queue_lines(daemon, lines);
  lines.push_back(json(status_queue_socket{.enobufs = daemon.counts().enobufs()}));
  if (const queue_rule_status &rule = daemon.queue_rule(); rule.read)
    lines.push_back(json(queue_rule_line(rule)));
  lines.push_back(json(timer_lag_line(daemon.lag())));
  lines.push_back(
      json(status_reloads{.ok = daemon.reload().succeeded(), .failed = daemon.reload().failed()}));
  const fast_path_state &fast = daemon.fast_path();
  lines.push_back(json(status_fast_path{.on = fast.on,
                                        .interfaces = fast.interfaces,
                                        .mark = fast.mark,
                                        .off_reason = fast.off_reason}));
  const notification_counts &sent = daemon.notifications();
  lines.push_back(json(status_notifications{.datagrams = sent.datagrams,
                                            .add_records = sent.add_records,
                                            .del_records = sent.del_records}));
}

void socket_lines(const socket_counters &counters, const std::vector<listener_stats> &listeners,
                  std::vector<json> &lines) {
  std::uint64_t dropped = counters.gone_listener_drops;
  for (const listener_stats &listener : listeners)
    dropped += listener.dropped;
  lines.push_back(json(status_sockets{.control_datagrams = counters.control_datagrams,
                                      .control_requests = counters.control_requests,
                                      .control_cut = counters.control_cut,
                                      .control_unprivileged = counters.control_unprivileged,
                                      .control_records = counters.control_records,
                                      .control_carried_out = counters.control_carried_out,
                                      .control_refused = counters.control_refused,
                                      .events_refused = counters.events_refused,
                                      .listeners_timed_out = counters.listeners_timed_out,
                                      .listener_datagrams_dropped = dropped,
                                      .status_requests = counters.status_requests,
                                      .status_timed_out = counters.status_timed_out,
                                      .status_bad_requests = counters.status_bad_requests}));
  for (const listener_stats &listener : listeners)
    lines.push_back(json(status_listener{.pid = listener.peer.pid,
                                         .uid = listener.peer.uid,
                                         .queued = listener.queued,
                                         .dropped = listener.dropped}));
}

void rule_lines(const filter_summary &summary, std::vector<json> &lines) {
  for (const rule_summary &rule : summary.rules) {
    json line = rule_json(summary.rules_path, rule);
    line["lists"] = rule.lists; // what `ctl` asks to tell a list no rule uses
    lines.push_back(std::move(line));
  }
  for (const policy_summary &policy : summary.policies)
    lines.push_back(policy_json(policy));
}

// Writes the lines of the lists it is walked over, as a replay writes
// them, a piece at a time.
class list_lines final : public list_walker {
public:
  explicit list_lines(std::string &out) : out_(out) {}
  void start(u32 id, u32 count) override {
    // Made as a complete object and then reopened: without its closing brace and newline it can
    // take the entries array, and end() supplies the closing bracket, brace and newline. The
    // object already has members, so the comma before "entries" is always right.
    std::string begin = line(json{{"type", "list"}, {"list", id}, {"count", count}});
    begin.resize(begin.size() - 2); // the closing brace and the newline
    out_ += begin + ",\"entries\":[";
    first_ = true;
  }
  void entry(const entry_snapshot &entry) override {
    // The comma goes before an entry, not after it, because the walk does not tell which entry is
    // the last.
    if (!first_)
      out_ += ',';
    out_ += entry_json(entry).dump();
    first_ = false;
  }
  void end() override { out_ += "]}\n"; }
  // A piece that resumes inside a list goes on after its last entry.
  void resume() { first_ = false; }

private:
  std::string &out_;
  bool first_ = true;
};

// Writes each list as one line of its counts of entries, the entries
// counted as they are walked.
class list_counts final : public list_walker {
public:
  explicit list_counts(std::string &out) : out_(out) {}
  void start(u32 id, u32 count) override { counting_ = list_tally{.id = id, .count = count}; }
  void entry(const entry_snapshot &entry) override {
    ++(entry.dynamic ? counting_.dynamic : counting_.fixed);
  }
  void end() override { out_ += line(list_counts_object(counting_)); }
  // A piece that resumes inside a list goes on with its counts so far.
  void resume(const list_tally &so_far) { counting_ = so_far; }
  [[nodiscard]] const list_tally &so_far() const { return counting_; }

private:
  std::string &out_;
  list_tally counting_;
};

// A piece's steps as the walk hands them out under the module's lock,
// copied and nothing more, so that the lock is held for the walk alone;
// told to another walker once the lock is let go.
class recorded_walk final : public list_walker {
public:
  void start(u32 id, u32 count) override {
    steps_.push_back(step{.kind = step::started, .id = id, .count = count, .entry = {}});
  }
  void entry(const entry_snapshot &entry) override {
    steps_.push_back(step{.kind = step::entry_told, .id = 0, .count = 0, .entry = entry});
  }
  void end() override {
    steps_.push_back(step{.kind = step::ended, .id = 0, .count = 0, .entry = {}});
  }
  void tell(list_walker &to) const {
    for (const step &s : steps_)
      switch (s.kind) {
      case step::started:
        to.start(s.id, s.count);
        break;
      case step::entry_told:
        to.entry(s.entry);
        break;
      case step::ended:
        to.end();
        break;
      }
  }

private:
  struct step {
    enum { started, entry_told, ended } kind;
    u32 id;
    u32 count;
    entry_snapshot entry;
  };
  std::vector<step> steps_;
};

// One piece of a walk from where `at` stands: the module's lock is held
// while the entries are copied, and what they become is made after.
void walk_piece(list_cursor &at, list_walker &walker) {
  recorded_walk steps;
  walk_lists(at, steps, status_stream::entries_per_piece);
  steps.tell(walker);
}

} // namespace

std::vector<json> status_head(filter_daemon &daemon, const socket_counters &counters,
                              const std::vector<listener_stats> &listeners,
                              const status_request &request) {
  daemon.observe();
  std::vector<json> lines;
  if (request.query.test) {
    lines.push_back(test_object(*request.query.test));
    return lines;
  }
  filter_summary summary = daemon.summary();
  if (request.query.counters) {
    daemon_lines(daemon, summary, lines);
    socket_lines(counters, listeners, lines);
    rule_lines(summary, lines);
  }
  return lines;
}

std::vector<json> list_count_objects() {
  std::vector<json> lines;
  class collect final : public list_walker {
  public:
    explicit collect(std::vector<json> &out) : out_(out) {}
    void start(u32 id, u32 count) override { counting_ = list_tally{.id = id, .count = count}; }
    void entry(const entry_snapshot &entry) override {
      ++(entry.dynamic ? counting_.dynamic : counting_.fixed);
    }
    void end() override { out_.push_back(list_counts_object(counting_)); }

  private:
    std::vector<json> &out_;
    list_tally counting_;
  } counts(lines);
  for (list_cursor at; !at.done;)
    walk_piece(at, counts);
  return lines;
}

status_stream::status_stream(filter_daemon &daemon, const socket_counters &counters,
                             const std::vector<listener_stats> &listeners,
                             const status_request &request) {
  for (const json &object : status_head(daemon, counters, listeners, request))
    head_ += line(object);
  if (request.query.test) {
    // The test line alone: what the module's search finds, and no list.
    lists_.done = true;
    return;
  }
  lists_.done = !request.lists;
  counts_only_ = !request.query.entries;
  if (counts_only_ && request.list && !wants_list(request.query, *request.list))
    lists_.done = true; // the one list asked for is not among the ids
  if (request.list)
    lists_.list = lists_.until = *request.list;
  if (!lists_.done && !request.query.ids.empty() && !request.list) {
    // Each list asked for is walked on its own, in order of id.
    ids_left_ = request.query.ids;
    std::sort(ids_left_.begin(), ids_left_.end(), std::greater<>());
    ids_left_.erase(std::unique(ids_left_.begin(), ids_left_.end()), ids_left_.end());
    next_list();
  }
}

void status_stream::next_list() {
  // A fresh cursor drops the finished state and the last entry of the list before. The caller
  // makes sure that ids_left_ is not empty.
  lists_ = list_cursor{};
  lists_.list = lists_.until = ids_left_.back();
  ids_left_.pop_back();
}

bool status_stream::next(std::string &out) {
  if (!head_sent_) {
    out += head_;
    head_.clear();
    head_.shrink_to_fit();
    head_sent_ = true;
    return true;
  }
  if (lists_.done && !ids_left_.empty())
    next_list();
  if (!lists_.done && counts_only_) {
    list_counts counts(out);
    if (lists_.in_list)
      counts.resume(tally_);
    walk_piece(lists_, counts);
    tally_ = counts.so_far();
    return true;
  }
  if (!lists_.done) {
    list_lines lines(out);
    if (lists_.in_list && lists_.last)
      lines.resume();
    walk_piece(lists_, lines);
    return true;
  }
  if (ended_)
    return false;
  out += line(json{{"type", "end"}});
  ended_ = true;
  return true;
}

std::string status_error(const std::string &message) {
  return line(json{{"type", "error"}, {"message", message}}) + line(json{{"type", "end"}});
}

status_request parse_status_request(const std::string &text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, so the peer gets the
  // message below and not the parser's own.
  json object = json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object())
    throw std::invalid_argument("a status request is one JSON object on one line");
  status_request request;
  for (const auto &[key, value] : object.items()) {
    if (key == "list") {
      // Refuses -1, 3.0 and "3" by type, and 4294967296 by range before the narrowing to u32 could
      // turn it into 0.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xffffffffu)
        throw std::invalid_argument("\"list\" takes a list id from 0 to 4294967295");
      request.list = value.get<u32>();
    } else if (key == "lists") {
      if (!value.is_boolean())
        throw std::invalid_argument("\"lists\" takes true or false");
      request.lists = value.get<bool>();
    } else if (!parse_list_query_key(key, value, request.query)) {
      // An empty request asks for everything, so a misspelt key, if ignored, would bring the full
      // answer.
      throw std::invalid_argument("a status request knows no key '" + key + "'");
    }
  }
  return request;
}

} // namespace veskorind
