#include "lists/veskorin.hpp"

list_head veskorins = {&veskorins, &veskorins};
list_head usedentries = {&usedentries, &usedentries};

veskorin *veskorin_get(u32 id) {
  for (list_head *pos = veskorins.next; pos != &veskorins; pos = pos->next) {
    veskorin *list = list_entry(pos, veskorin, link);
    if (list->id == id) {
      list->refcnt++;
      return list;
    }
  }

  // The caller holds a spinlock, so the allocation must not sleep.
  auto *list = static_cast<veskorin *>(kmalloc(sizeof(veskorin), GFP_ATOMIC));
  if (!list)
    return nullptr;
  list->id = id;
  list->refcnt = 1;
  list->root = nullptr;
  list_add(&list->link, &veskorins);
  return list;
}

void veskorin_put(veskorin *list) {
  if (--list->refcnt != 0)
    return;
  veskorin_free(list);
}

void veskorin_free(veskorin *list) {
  interval *node = interval_first(&list->root);
  while (node) {
    // The successor stays valid: erasing relinks nodes, never moves ranges.
    interval *next = interval_next(node);
    veskorin_remove(veskorin_entry_of(node));
    node = next;
  }
  list_del_init(&list->link);
  kfree(list);
}

interval **veskorin_descend(veskorin *list, u32 low, u32 high, interval **parent) {
  return interval_find_slot(&list->root, low, high, parent);
}

veskorin_entry *veskorin_link_new(veskorin *list, interval **slot, interval *parent, u32 low,
                                  u32 high) {
  auto *entry = static_cast<veskorin_entry *>(kmalloc(sizeof(veskorin_entry), GFP_ATOMIC));
  if (!entry) {
    printk("veskorin: no mem for new entry\n");
    return nullptr;
  }
  memset(entry, 0, sizeof(*entry));
  entry->list = list;
  INIT_LIST_HEAD(&entry->used);

  interval_link_node(&entry->node, low, high, parent, slot);
  interval_insert(&entry->node, &list->root);
  return entry;
}

veskorin_entry *put_in_list(veskorin *list, u32 low, u32 high) {
  interval *parent;
  interval **slot = veskorin_descend(list, low, high, &parent);
  if (*slot)
    return veskorin_entry_of(*slot);

  veskorin_entry *entry = veskorin_link_new(list, slot, parent, low, high);
  if (!entry)
    return nullptr;
  list->refcnt++;
  return entry;
}

void veskorin_remove(veskorin_entry *entry) {
  veskorin *list = entry->list;
  interval_erase(&entry->node, &list->root);
  // A bare decrement: veskorin_put could free the list here while veskorin_free is still walking
  // it.
  list->refcnt--;
  if (!list_empty(&entry->used))
    list_del_init(&entry->used);
  kfree(entry);
}
