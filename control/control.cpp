#include "control/control.hpp"

#include "lists/veskorin.hpp"
#include "notify/lock.hpp"
#include "notify/record.hpp"

// Puts the range into the list and makes its entry static, also when a
// dynamic entry held exactly that range.
static void control_add(veskorin *list, u32 low, u32 high) {
  veskorin_entry *entry = put_in_list(list, low, high);
  if (!entry) {
    printk("veskorin: put_in_list failed\n");
    return;
  }
  entry->dynamic = 0;
  entry->expires = 0;
  if (!list_empty(&entry->used))
    list_del_init(&entry->used);
}

static void control_del(veskorin *list, u32 low, u32 high) {
  interval *node = veskorin_lookup_exact(list, low, high);
  if (!node) {
    printk("veskorin: lookup_exact failed\n");
    return;
  }
  veskorin_remove(veskorin_entry_of(node));
}

// Carries out one record under the transient reference on its list.
static void control_record(const unsigned char *data) {
  const veskorin_control rec = veskorin_msg_read(data);
  veskorin *list = veskorin_get(rec.id);
  if (!list) {
    printk("veskorin: handle message cannot get veskorin with id %u\n", rec.id);
    return;
  }
  if (rec.op == VESKORIN_OP_ADD)
    control_add(list, rec.low, rec.high);
  else if (rec.op == VESKORIN_OP_DEL)
    control_del(list, rec.low, rec.high);
  veskorin_put(list);
}

void handle_message(sk_buff *skb) {
  if (!cap_raised(NETLINK_CB(skb).eff_cap, CAP_NET_ADMIN))
    return;

  spin_lock_bh(&veskorin_lock);
  // Only whole records count; a trailing piece is ignored.
  const unsigned char *rec = skb->data;
  while (skb->tail - rec >= static_cast<std::ptrdiff_t>(sizeof(veskorin_msg))) {
    control_record(rec);
    rec += sizeof(veskorin_msg);
  }
  spin_unlock_bh(&veskorin_lock);
}
