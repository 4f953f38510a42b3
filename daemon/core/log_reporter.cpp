#include "daemon/core/log_reporter.hpp"

#include "frontend/address.hpp"

#include <fmt/format.h>

namespace veskorind {

namespace {

std::string records_text(std::span<const record> records) {
  std::string text;
  // The separator depends on the text so far, so the first record gets none and an empty span
  // gives an empty string.
  for (const record &r : records)
    text += fmt::format("{}{} list {} {} expiry {}", text.empty() ? "" : "; ", op_name(r.op), r.id,
                        format_range(r.low, r.high), r.expiry);
  return text;
}

std::string_view plural(std::size_t count) {
  return count == 1 ? "record" : "records";
}

class log_report final : public filter_observer {
public:
  log_report(logger &log, bool verbose) : log_(log), verbose_(verbose) {}

  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    log_.info(fmt::format("tick {}: control datagram of {} {} sent", tick, records.size(),
                          plural(records.size())));
  }

  void notification(std::uint64_t tick, std::span<const record> records) override {
    // Raised before it is printed, so the first notification is number 1.
    ++notifications_;
    if (verbose_)
      log_.info(fmt::format("tick {}: notification {}, {} {}: {}", tick, notifications_,
                            records.size(), plural(records.size()), records_text(records)));
  }

  void kernel_log(std::uint64_t tick, std::string_view line) override {
    log_.warning(fmt::format("tick {}: kernel: {}", tick, line));
  }

  void summary(const filter_summary &) override {}

private:
  logger &log_;
  bool verbose_;
  std::uint64_t notifications_ = 0;
};

} // namespace

std::unique_ptr<filter_observer> log_reporter(logger &log, bool verbose) {
  return std::make_unique<log_report>(log, verbose);
}

} // namespace veskorind
