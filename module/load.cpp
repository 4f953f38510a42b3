#include "module/load.hpp"

#include "control/control.hpp"
#include "lists/expiry.hpp"
#include "lists/veskorin.hpp"
#include "notify/lock.hpp"
#include "notify/notify.hpp"
#include "notify/record.hpp"
#include "xt/match.hpp"
#include "xt/target.hpp"

struct module __this_module = {
    .name = "veskorin",
    .init = init_module,
    .exit = cleanup_module,
    .refcnt = 0,
};

xt_match veskorin_match_reg = {
    .list = {},
    .name = "veskorin",
    .match = veskorin_match,
    .checkentry = veskorin_match_check,
    .destroy = veskorin_match_destroy,
    .me = THIS_MODULE,
    .table = nullptr,
    .matchsize = sizeof(veskorin_match_info),
    .hooks = 0,
    .proto = 0,
    .family = AF_INET,
    .revision = 0,
};

xt_target veskorin_target_reg = {
    .list = {},
    .name = "VESKORIN",
    .target = veskorin_target,
    .checkentry = veskorin_target_check,
    .destroy = veskorin_target_destroy,
    .me = THIS_MODULE,
    .table = nullptr,
    .targetsize = sizeof(veskorin_target_info),
    .hooks = 0,
    .proto = 0,
    .family = AF_INET,
    .revision = 0,
};

int init_module() {
  memset(&flush_timer, 0, sizeof(flush_timer));
  init_timer(&flush_timer);
  flush_timer.function = flush_timer_expired;
  flush_timer.data = 0;

  init_timer(&cleanup_timer);
  cleanup_timer.function = cleanup_timer_expired;
  cleanup_timer.data = 0;
  cleanup_timer.expires = jiffies + VESKORIN_SWEEP_TICKS;
  add_timer(&cleanup_timer);

  if (xt_register_target(&veskorin_target_reg) != 0)
    goto fail_target;
  if (xt_register_match(&veskorin_match_reg) != 0)
    goto fail_match;
  nl_sk =
      netlink_kernel_create(&init_net, VESKORIN_NETLINK, 0, handle_message, nullptr, THIS_MODULE);
  if (!nl_sk)
    goto fail_socket;
  return 0;

fail_socket:
  xt_unregister_match(&veskorin_match_reg);
fail_match:
  xt_unregister_target(&veskorin_target_reg);
fail_target:
  del_timer(&cleanup_timer);
  // Nothing can have armed flush_timer before init returns, so the test
  // never finds it pending here. It stays because this path is defined as
  // deleting cleanup_timer, then flush_timer if it is pending.
  if (timer_pending(&flush_timer))
    del_timer(&flush_timer);
  return -EINVAL;
}

// Frees every list, newest first, whatever its count.
static void free_all_lists() {
  list_head *pos = veskorins.next;
  while (pos != &veskorins) {
    list_head *next = pos->next;
    veskorin_free(list_entry(pos, veskorin, link));
    pos = next;
  }
}

// Drops the pending notification buffer unsent.
static void drop_pending_buffer() {
  if (skb) {
    kfree_skb(skb);
    skb = nullptr;
  }
}

void cleanup_module() {
  spin_lock_bh(&veskorin_lock);
  if (timer_pending(&flush_timer))
    del_timer(&flush_timer);
  del_timer(&cleanup_timer);
  drop_pending_buffer();
  spin_unlock_bh(&veskorin_lock);

  // A callback may already run on another processor, waiting for the lock
  // that was just released: wait for it outside the lock. The sweep first,
  // since it may re-arm itself, start a buffer and arm flush_timer; then
  // flush_timer, whose callback arms nothing. A buffer that such a sweep
  // started goes unsent like the one before; nothing else starts one, so
  // it is dropped without the lock.
  del_timer_sync(&cleanup_timer);
  del_timer_sync(&flush_timer);
  drop_pending_buffer();

  sock_release(nl_sk->sk_socket);
  nl_sk = nullptr;

  xt_unregister_match(&veskorin_match_reg);
  xt_unregister_target(&veskorin_target_reg);

  spin_lock_bh(&veskorin_lock);
  free_all_lists();
  spin_unlock_bh(&veskorin_lock);
}
