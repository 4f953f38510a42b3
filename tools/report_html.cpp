#include "tools/report_html.hpp"

#include "captures/capture.hpp"
#include "client/time_text.hpp"
#include "report/report_objects.hpp"
#include "tools/report_html_assets.hpp"
#include "tools/report_html_lists.hpp"
#include "tools/report_html_series.hpp"

#include "frontend/input_error.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

namespace {

using json = report_json;

// The list sizes at one tick.
struct list_sample {
  std::uint64_t tick = 0;
  std::vector<list_size> sizes;
};

std::string utc_time(std::int64_t nanoseconds) {
  utc_instant at = utc_instant_of(nanoseconds);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:09d} UTC", at.second, at.nanoseconds);
}

// The first and last frame's timestamps of a capture, read again from its
// file; none when it holds no frame, no longer opens or was standard input,
// which cannot be read twice.
json capture_times(const std::string &path) {
  json times{{"file", path}, {"first", nullptr}, {"last", nullptr}};
  if (path == "-")
    return times;
  // Both times are set only after the whole file has been read, so an input_error on the way
  // leaves both null and the page is still written.
  try {
    capture_file file(path);
    std::optional<std::int64_t> first;
    std::int64_t last = 0;
    while (std::optional<captured_frame> frame = file.next()) {
      if (!first)
        first = frame->nanoseconds;
      // This is the last frame in file order, which is not the latest timestamp if the file's
      // clock stepped back.
      last = frame->nanoseconds;
    }
    if (first) {
      // The text keeps every nanosecond; the number is a double, which cannot hold them all for
      // present-day times.
      times["first"] = json{{"utc", utc_time(*first)}, {"epoch_seconds", *first / 1e9}};
      times["last"] = json{{"utc", utc_time(last)}, {"epoch_seconds", last / 1e9}};
    }
  } catch (const input_error &) {
  }
  return times;
}

// Starting from json::array() makes an empty column dump as [] and not as null.
json column(const std::vector<double> &values) {
  json out = json::array();
  for (double value : values)
    out.push_back(value);
  return out;
}

// The lists at the end as the page shows them: every list with its
// reference count and its number of entries, but only the first `cap`
// entries of each, so that a huge list is never held whole.
class capped_lists final : public list_visitor {
public:
  explicit capped_lists(std::size_t cap) : cap_(cap) {}

  // Must come before the entries of its list, as entry() adds to the last list. Both vectors grow
  // together, so totals[i] belongs to lists[i].
  void list(u32 id, u32 count, std::size_t entries) override {
    lists.push_back(list_snapshot{id, count, {}});
    totals.push_back(entries);
  }

  void entry(const entry_snapshot &entry) override {
    if (lists.back().entries.size() < cap_)
      lists.back().entries.push_back(entry);
  }

  std::vector<list_snapshot> lists;
  std::vector<std::size_t> totals; // entries of each list, all of them
private:
  std::size_t cap_;
};

class html_report final : public filter_observer {
public:
  html_report(std::ostream &out, html_limits limits, list_names names)
      : out_(out), limits_(limits), names_(std::move(names)) {}

  // A control datagram may change any entry (a learned one made static,
  // say): the lists are counted again.
  void control_sent(std::uint64_t tick, std::span<const record>) override {
    recount();
    sample(tick);
  }

  void notification(std::uint64_t tick, std::span<const record> records) override {
    notifications_.count(tick);
    for (const record &r : records) {
      if (r.op == VESKORIN_OP_ADD)
        adds_.count(tick);
      else if (r.op == VESKORIN_OP_DEL)
        dels_.count(tick);
    }
  }

  void kernel_log(std::uint64_t, std::string_view) override {}

  void packet(std::uint64_t tick, bool dropped) override {
    (dropped ? dropped_ : accepted_).count(tick);
    follow_learning(tick);
  }

  void timers_ran(std::uint64_t tick) override { follow_learning(tick); }

  void summary(const filter_summary &summary) override {
    recount();
    sample(summary.end_tick);
    capped_lists lists(limits_.list_entries);
    if (summary.lists)
      summary.lists(lists);
    json data{{"hz", HZ},
              {"objects", objects(summary, lists.lists)},
              {"captures", json::array()},
              {"list_entries", json::array()},
              {"lists_over_time", lists_over_time()},
              {"per_second", rates(summary.end_tick)}};
    for (const capture_summary &capture : summary.captures)
      data["captures"].push_back(capture_times(capture.path));
    data["names"] = json::object();
    for (std::size_t i = 0; i < lists.lists.size(); ++i) {
      data["list_entries"].push_back(json{{"list", lists.lists[i].id}, {"total", lists.totals[i]}});
      if (std::optional<std::string> name = names_.name_of(lists.lists[i].id))
        data["names"][std::to_string(lists.lists[i].id)] = *name;
    }
    write_page(data);
  }

private:
  // A later sample at the same tick replaces the earlier: the chart shows
  // the state once the tick's events are done.
  void sample(std::uint64_t tick) {
    if (samples_.empty() && tick > 0)
      samples_.push_back(list_sample{0, {}});
    if (!samples_.empty() && samples_.back().tick == tick)
      samples_.pop_back();
    samples_.push_back(list_sample{tick, sizes_});
  }

  void recount() {
    sizes_ = list_sizes();
    list_references_of(references_);
  }

  // The lists' counts follow their entries as they are learned (by a
  // packet) and expire (in the sweep), not as the notifications telling
  // of them go out. With the rules and lists unchanged since the last
  // count, each list's reference count moved by the entries it gained or
  // lost, and these are learned ones: a packet or a timer makes no static
  // entry. A list that came or went is counted again.
  void follow_learning(std::uint64_t tick) {
    list_references_of(references_now_);
    if (references_now_ == references_)
      return;
    if (!same_lists(references_now_, references_)) {
      recount();
    } else {
      for (std::size_t i = 0; i < sizes_.size(); ++i)
        sizes_[i].learned += static_cast<std::uint64_t>(std::int64_t{references_now_[i].refcnt} -
                                                        std::int64_t{references_[i].refcnt});
      references_.swap(references_now_);
    }
    sample(tick);
  }

  static bool same_lists(const std::vector<list_references> &a,
                         const std::vector<list_references> &b) {
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const list_references &x, const list_references &y) { return x.id == y.id; });
  }

  // The summary's objects as the JSON Lines report writes them, each list
  // with at most limits_.list_entries of its entries.
  json objects(const filter_summary &summary, const std::vector<list_snapshot> &lists) const {
    json out = json::array();
    std::uint64_t packets = 0;
    for (const capture_summary &capture : summary.captures) {
      out.push_back(capture_json(capture));
      packets += capture.ipv4;
    }
    for (const rule_summary &rule : summary.rules)
      out.push_back(rule_json(summary.rules_path, rule));
    for (const policy_summary &policy : summary.policies)
      out.push_back(policy_json(policy));
    for (const list_snapshot &list : lists) {
      json entries = json::array();
      for (const entry_snapshot &entry : list.entries)
        entries.push_back(entry_json(entry));
      out.push_back(list_json(list, std::move(entries)));
    }
    out.push_back(end_json(summary, packets));
    return out;
  }

  // Per list, its static and learned entries at every sample.
  json lists_over_time() const {
    // Collects the ids seen in any sample, since a list may appear or go during the replay. The
    // map keeps them in id order, and each gets two neighbouring columns: ids 3 and 7 start at 0
    // and 2, so list 7 has its static entries in ys[2] and its learned ones in ys[3].
    std::map<u32, std::size_t> column_of;
    for (const list_sample &s : samples_)
      for (const list_size &size : s.sizes)
        column_of.emplace(size.id, 0);
    series_set set;
    std::size_t next = 0;
    for (auto &[id, at] : column_of)
      at = 2 * next++;
    set.ys.resize(2 * column_of.size());
    for (const list_sample &s : samples_) {
      set.x.push_back(static_cast<double>(s.tick) / HZ);
      // Every column gets a 0 first, so that a list missing from this sample reads as empty and
      // all columns stay as long as x.
      for (auto &column : set.ys)
        column.push_back(0);
      for (const list_size &size : s.sizes) {
        std::size_t at = column_of[size.id];
        set.ys[at].back() = static_cast<double>(size.fixed);
        set.ys[at + 1].back() = static_cast<double>(size.learned);
      }
    }
    // All lists are cut in one call, so their columns still share one x axis.
    series_set shown = downsample(set, limits_.points);
    json lists = json::array();
    for (const auto &[id, at] : column_of)
      lists.push_back(json{
          {"list", id}, {"static", column(shown.ys[at])}, {"learned", column(shown.ys[at + 1])}});
    return json{{"samples", set.x.size()},
                {"downsampled", shown.x.size() < set.x.size()},
                {"x", column(shown.x)},
                {"lists", lists}};
  }

  // Records, notifications and verdicts per second of the replay.
  json rates(std::uint64_t end_tick) const {
    // The second that holds end_tick counts too: end_tick 250 gives seconds 0, 1 and 2, and
    // end_tick 0 still gives one.
    std::size_t seconds = static_cast<std::size_t>(end_tick / HZ) + 1;
    series_set set;
    for (std::size_t s = 0; s < seconds; ++s)
      set.x.push_back(static_cast<double>(s));
    // This order fixes the indexes ys[0] to ys[4] read below; change both together.
    for (const per_second *counts : {&adds_, &dels_, &notifications_, &accepted_, &dropped_})
      set.ys.push_back(counts->values(seconds));
    series_set shown = downsample(set, limits_.points);
    return json{{"seconds", seconds},
                {"downsampled", shown.x.size() < set.x.size()},
                {"x", column(shown.x)},
                {"add", column(shown.ys[0])},
                {"del", column(shown.ys[1])},
                {"notifications", column(shown.ys[2])},
                {"accepted", column(shown.ys[3])},
                {"dropped", column(shown.ys[4])}};
  }

  void write_page(const json &data) {
    // Scripts run in page order, so the data and the uPlot script must stand before the page's own
    // script. The replace handler turns bytes that are not UTF-8, as a file name may hold, into
    // replacement characters, where the default handler would throw.
    fmt::print(out_,
               "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
               // The page is all it needs: it may fetch nothing.
               "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
               "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
               "<title>veskorin replay</title>\n<style>\n{}\n{}</style>\n</head>\n<body>\n"
               "<main id=\"report\"></main>\n"
               "<script type=\"application/json\" id=\"replay-data\">{}</script>\n"
               "<script>\n{}</script>\n<script>\n{}</script>\n</body>\n</html>\n",
               report_uplot_css, report_page_css,
               script_safe_json(data.dump(-1, ' ', false, json::error_handler_t::replace)),
               report_uplot_js, report_page_js);
    out_.flush();
  }

  std::ostream &out_;
  html_limits limits_;
  list_names names_;
  std::vector<list_sample> samples_;
  // The lists at the last sample, and their reference counts then.
  std::vector<list_size> sizes_;
  std::vector<list_references> references_, references_now_;
  per_second notifications_, adds_, dels_, accepted_, dropped_;
};

} // namespace

std::string script_safe_json(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

std::unique_ptr<filter_observer> html_reporter(std::ostream &out, html_limits limits,
                                               list_names names) {
  return std::make_unique<html_report>(out, limits, std::move(names));
}
