// How late the stand-in's timers ran: for every tick at which timers were
// due, the ticks between that tick and the one at which the daemon ran them.
#pragma once

#include <array>
#include <cstdint>

namespace veskorind {

class timer_lag {
public:
  void record(std::uint64_t ticks);

  [[nodiscard]] std::uint64_t samples() const { return samples_; }
  [[nodiscard]] std::uint64_t max() const { return max_; }
  // The smallest lag that `per_mille` thousandths of the samples do not
  // exceed; lags beyond the histogram's range count as its last bucket.
  [[nodiscard]] std::uint64_t percentile(unsigned per_mille) const;
  // The samples of at most `ticks` (a histogram's cumulative bucket).
  [[nodiscard]] std::uint64_t at_most(std::uint64_t ticks) const;
  // The sum of every sample.
  [[nodiscard]] std::uint64_t sum() const { return sum_; }

private:
  static constexpr std::size_t buckets = 1024;
  std::array<std::uint64_t, buckets> counts_{};
  std::uint64_t samples_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t sum_ = 0;
};

} // namespace veskorind
