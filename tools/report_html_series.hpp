// The time series of the HTML report: counts per second of replay time,
// and the downsampling that keeps a long replay's page small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Columns that share one x axis: x[i] goes with ys[k][i] for every k.
struct series_set {
  std::vector<double> x;
  std::vector<std::vector<double>> ys;
};

// At most `max_points` points (at least 2): consecutive points are cut into
// max_points / 2 buckets of equal count, and each bucket becomes two points,
// the minimum of every column at the bucket's first x and the maximum at its
// last, so that peaks and troughs survive. Shorter sets come back unchanged.
[[nodiscard]] series_set downsample(const series_set &set, std::size_t max_points);

// Event counts per whole second of replay time.
class per_second {
public:
  // Counts `n` events at `tick`.
  void count(std::uint64_t tick, std::uint64_t n = 1);
  // The counts of seconds 0 .. `seconds` - 1 (zeros where nothing happened).
  [[nodiscard]] std::vector<double> values(std::size_t seconds) const;

private:
  std::vector<double> counts_;
};
