#include "daemon/sockets/list_lookup.hpp"

#include "lists/veskorin.hpp"
#include "notify/lock.hpp"
#include "tree/interval.hpp"

namespace veskorind {

namespace {

struct module_lock {
  module_lock() { spin_lock_bh(&veskorin_lock); }
  ~module_lock() { spin_unlock_bh(&veskorin_lock); }
  module_lock(const module_lock &) = delete;
  module_lock &operator=(const module_lock &) = delete;
};

// The list `id` as the registry holds it, none when there is no such
// list; veskorin_get would make one.
veskorin *registered(u32 id) {
  for (list_head *at = veskorins.next; at != &veskorins; at = at->next)
    if (veskorin *list = list_entry(at, veskorin, link); list->id == id)
      return list;
  return nullptr;
}

template <typename Search> list_lookup look(u32 id, Search search) {
  const module_lock hold;
  veskorin *list = registered(id);
  if (!list)
    return {};
  interval *node = search(list);
  // The result is built before `hold` is destroyed, so the node is still under the lock while its
  // snapshot is taken.
  return list_lookup{.list_exists = true,
                     .entry = node ? std::optional(snapshot_entry(node)) : std::nullopt};
}

} // namespace

list_lookup lookup_address(u32 id, u32 address) {
  return look(id, [address](veskorin *list) { return veskorin_lookup(list, address); });
}

list_lookup lookup_exact(u32 id, u32 low, u32 high) {
  return look(id, [low, high](veskorin *list) { return veskorin_lookup_exact(list, low, high); });
}

} // namespace veskorind
