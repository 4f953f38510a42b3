#include "daemon/core/timer_lag.hpp"

#include <algorithm>

namespace veskorind {

void timer_lag::record(std::uint64_t ticks) {
  ++counts_[std::min<std::uint64_t>(ticks, buckets - 1)];
  ++samples_;
  max_ = std::max(max_, ticks);
  sum_ += ticks;
}

std::uint64_t timer_lag::at_most(std::uint64_t ticks) const {
  if (ticks >= max_)
    return samples_;
  std::uint64_t seen = 0;
  for (std::size_t lag = 0; lag <= ticks && lag < buckets; ++lag)
    seen += counts_[lag];
  return seen;
}

std::uint64_t timer_lag::percentile(unsigned per_mille) const {
  if (samples_ == 0)
    return 0;
  // The rank of the sample sought, counted from 1.
  std::uint64_t rank = std::max<std::uint64_t>(1, (samples_ * per_mille + 999) / 1000);
  // With 3 samples and 500 per mille, rank is (1500 + 999) / 1000 = 2, the middle one.
  std::uint64_t seen = 0;
  for (std::size_t lag = 0; lag < buckets; ++lag) {
    seen += counts_[lag];
    if (seen >= rank)
      return std::min<std::uint64_t>(lag, max_);
  }
  return max_;
}

} // namespace veskorind
