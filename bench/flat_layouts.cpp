#include "bench/flat_layouts.hpp"

namespace bench {
namespace {

// Fills the Eytzinger slots of the subtree at k in order from the
// descending sequence, advancing *next.
void fill_eytzinger(eytzinger &e, const region_vector<std::pair<u32, u32>> &sorted,
                    std::size_t *next, std::size_t k) {
  if (k >= e.low.size())
    return;
  fill_eytzinger(e, sorted, next, 2 * k);
  const auto &r = sorted[sorted.size() - 1 - (*next)++];
  e.low[k] = r.first;
  e.high[k] = r.second;
  fill_eytzinger(e, sorted, next, 2 * k + 1);
}

// Fills the keys of the subtree at node k in order from the descending
// sequence; unused keys beyond its end hold (0, 0).
void fill_static(static_tree &t, const region_vector<std::pair<u32, u32>> &sorted,
                 std::size_t *next, std::size_t k) {
  if (k >= t.nodes.size())
    return;
  for (std::size_t i = 0; i <= static_tree::keys; ++i) {
    fill_static(t, sorted, next, k * (static_tree::keys + 1) + i + 1);
    if (i == static_tree::keys)
      break;
    u32 low = 0, high = 0;
    if (*next < sorted.size()) {
      const auto &r = sorted[sorted.size() - 1 - (*next)++];
      low = r.first;
      high = r.second;
    }
    t.nodes[k].low[i] = low;
    t.high[k * static_tree::keys + i] = high;
  }
}

} // namespace

eytzinger make_eytzinger(const region_vector<std::pair<u32, u32>> &sorted) {
  eytzinger e;
  e.low.resize(sorted.size() + 1);
  e.high.resize(sorted.size() + 1);
  std::size_t next = 0;
  fill_eytzinger(e, sorted, &next, 1);
  return e;
}

static_tree make_static_tree(const region_vector<std::pair<u32, u32>> &sorted) {
  static_tree t;
  const std::size_t nodes = (sorted.size() + static_tree::keys - 1) / static_tree::keys;
  t.nodes.resize(nodes);
  t.high.resize(nodes * static_tree::keys);
  std::size_t next = 0;
  fill_static(t, sorted, &next, 0);
  return t;
}

} // namespace bench
