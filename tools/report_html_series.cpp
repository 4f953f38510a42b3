/*
 * Shortens long series by keeping the extremes of each bucket, and counts events into whole
 * seconds of replay time.
 */
#include "tools/report_html_series.hpp"

#include "boundary/kernel.hpp"

#include <algorithm>

namespace {

void push_bucket(const series_set &set, std::size_t begin, std::size_t end, series_set &out) {
  out.x.push_back(set.x[begin]);
  // A bucket of one point gives one point; x and every column follow the same test, so their
  // lengths stay equal.
  if (end - begin > 1)
    out.x.push_back(set.x[end - 1]);
  for (std::size_t k = 0; k < set.ys.size(); ++k) {
    auto first = set.ys[k].begin() + static_cast<std::ptrdiff_t>(begin);
    auto last = set.ys[k].begin() + static_cast<std::ptrdiff_t>(end);
    auto [low, high] = std::minmax_element(first, last);
    out.ys[k].push_back(*low);
    if (end - begin > 1)
      out.ys[k].push_back(*high);
  }
}

} // namespace

series_set downsample(const series_set &set, std::size_t max_points) {
  // Below 2 there would be no buckets, and the width would divide by zero.
  max_points = std::max<std::size_t>(max_points, 2);
  std::size_t n = set.x.size();
  if (n <= max_points)
    return set;
  std::size_t buckets = max_points / 2;
  // Rounded up so that the buckets never exceed their number: 9 points with at most 4 make 2
  // buckets of width 5, holding 5 and 4.
  std::size_t width = (n + buckets - 1) / buckets;
  series_set out;
  out.ys.resize(set.ys.size());
  for (std::size_t begin = 0; begin < n; begin += width)
    push_bucket(set, begin, std::min(n, begin + width), out);
  return out;
}

void per_second::count(std::uint64_t tick, std::uint64_t n) {
  std::size_t second = static_cast<std::size_t>(tick / HZ);
  if (second >= counts_.size())
    counts_.resize(second + 1, 0);
  counts_[second] += static_cast<double>(n);
}

std::vector<double> per_second::values(std::size_t seconds) const {
  // Counts past `seconds` are left out, and missing ones are filled with zeros.
  std::vector<double> out(counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 seconds, counts_.size())));
  out.resize(seconds, 0);
  return out;
}
