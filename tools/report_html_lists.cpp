#include "tools/report_html_lists.hpp"

#include "lists/veskorin.hpp"
#include "notify/lock.hpp"
#include "tree/interval.hpp"

#include <algorithm>

std::vector<list_size> list_sizes() {
  std::vector<list_size> sizes;
  spin_lock_bh(&veskorin_lock);
  // The chain is circular: the walk ends on coming back to its head.
  for (list_head *at = veskorins.next; at != &veskorins; at = at->next) {
    veskorin *list = list_entry(at, veskorin, link);
    list_size size{.id = list->id};
    for (interval *node = interval_first(&list->root); node != nullptr; node = interval_next(node))
      ++(veskorin_entry_of(node)->dynamic != 0 ? size.learned : size.fixed);
    sizes.push_back(size);
  }
  spin_unlock_bh(&veskorin_lock);
  // Sorting touches only the copied sizes, so it needs no lock.
  std::sort(sizes.begin(), sizes.end(),
            [](const list_size &a, const list_size &b) { return a.id < b.id; });
  return sizes;
}

void list_references_of(std::vector<list_references> &out) {
  out.clear();
  spin_lock_bh(&veskorin_lock);
  for (list_head *at = veskorins.next; at != &veskorins; at = at->next) {
    const veskorin *list = list_entry(at, veskorin, link);
    out.push_back(list_references{.id = list->id, .refcnt = list->refcnt});
  }
  spin_unlock_bh(&veskorin_lock);
  std::sort(out.begin(), out.end(),
            [](const list_references &a, const list_references &b) { return a.id < b.id; });
}
