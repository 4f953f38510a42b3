#include "tools/report_tee.hpp"

namespace {

class tee_report final : public filter_observer {
public:
  tee_report(filter_observer &first, filter_observer &second) : first_(first), second_(second) {}

  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    first_.control_sent(tick, records);
    second_.control_sent(tick, records);
  }

  void notification(std::uint64_t tick, std::span<const record> records) override {
    first_.notification(tick, records);
    second_.notification(tick, records);
  }

  void kernel_log(std::uint64_t tick, std::string_view line) override {
    first_.kernel_log(tick, line);
    second_.kernel_log(tick, line);
  }

  void packet(std::uint64_t tick, bool dropped) override {
    first_.packet(tick, dropped);
    second_.packet(tick, dropped);
  }

  void timers_ran(std::uint64_t tick) override {
    first_.timers_ran(tick);
    second_.timers_ran(tick);
  }

  void summary(const filter_summary &summary) override {
    first_.summary(summary);
    second_.summary(summary);
  }

private:
  filter_observer &first_;
  filter_observer &second_;
};

} // namespace

std::unique_ptr<filter_observer> tee_reporter(filter_observer &first, filter_observer &second) {
  return std::make_unique<tee_report>(first, second);
}
