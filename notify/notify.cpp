#include "notify/notify.hpp"

#include "notify/lock.hpp"

sk_buff *skb;
timer_list flush_timer;
sock *nl_sk;

void veskorin_notify(const veskorin_msg *msg) {
  // Room is tested before the append, so a buffer holding 51 records stays
  // pending until the next record or its timer.
  if (skb && skb->end - skb->tail < static_cast<std::ptrdiff_t>(sizeof(*msg)))
    notify_flush();

  if (!skb) {
    skb = __alloc_skb(VESKORIN_NOTIFY_ROOM, GFP_ATOMIC, 0, -1);
    if (!skb)
      return;
    flush_timer.expires = jiffies + VESKORIN_FLUSH_TICKS;
    add_timer(&flush_timer);
  }
  memcpy(skb_put(skb, sizeof(*msg)), msg, sizeof(*msg));
}

void notify_flush() {
  if (timer_pending(&flush_timer))
    del_timer(&flush_timer);
  netlink_broadcast(nl_sk, skb, 0, VESKORIN_GROUP, GFP_ATOMIC);
  skb = nullptr;
}

void flush_timer_expired(unsigned long) {
  spin_lock_bh(&veskorin_lock);
  if (skb)
    notify_flush();
  spin_unlock_bh(&veskorin_lock);
}
