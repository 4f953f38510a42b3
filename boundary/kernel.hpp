// The kernel as the module sees it: every service that the module calls,
// and nothing more. Module code includes no other kernel header; whatever
// kernel the module is hosted in implements exactly these declarations.
//
// Conventions of the kernel it was written for: 32-bit ticks at HZ = 100,
// non-sleeping allocation that may fail, bottom halves (timers, packet
// processing) that may break into process context unless disabled. The
// kernel may have several processors: packets run on any of them at once,
// timers on the one that keeps time.
#pragma once

#include <arpa/inet.h> // htonl, ntohl
#include <atomic>
#include <cerrno> // EINVAL
#include <cstddef>
#include <cstdint>
#include <cstring> // memset, memcpy

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using s32 = std::int32_t;

// AF_INET comes with the C library's address header, the kernel's value.
static_assert(AF_INET == 2);

inline constexpr u32 HZ = 100;

// ---------------------------------------------------------------- lists
// Intrusive doubly linked list. An empty head, or an unlinked link, points
// to itself in both directions.
struct list_head {
  list_head *next;
  list_head *prev;
};

inline void INIT_LIST_HEAD(list_head *head) {
  head->next = head;
  head->prev = head;
}

[[nodiscard]] inline bool list_empty(const list_head *head) {
  return head->next == head;
}

inline void list_link_between(list_head *item, list_head *prev, list_head *next) {
  next->prev = item;
  item->next = next;
  item->prev = prev;
  prev->next = item;
}

// Links `item` directly after `head`.
inline void list_add(list_head *item, list_head *head) {
  list_link_between(item, head, head->next);
}

// Links `item` directly before `head`, at the tail of the list.
inline void list_add_tail(list_head *item, list_head *head) {
  list_link_between(item, head->prev, head);
}

// Unlinks `item` and leaves it pointing to itself.
inline void list_del_init(list_head *item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
  INIT_LIST_HEAD(item);
}

// The record that embeds `member` at `ptr`. Records are standard-layout.
#define list_entry(ptr, type, member)                                                              \
  reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member))

// ---------------------------------------------------------------- memory
using gfp_t = unsigned int;
inline constexpr gfp_t GFP_ATOMIC = 0x20;

// Never sleeps with GFP_ATOMIC; returns none when memory ran out.
[[nodiscard]] void *kmalloc(std::size_t size, gfp_t flags);
void kfree(const void *ptr);

// ---------------------------------------------------------------- log
// Writes one line to the kernel log. The module passes no log level.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- bottom halves and lock
void local_bh_disable();
void local_bh_enable();

// A spin lock: it spins while another processor holds it. The kernel
// relies on it never being taken twice by one processor, and on process
// context taking it only with bottom halves off.
struct spinlock_t {
  std::atomic<u32> owner; // 0 when free, else the holding processor's number + 1
};
#define DEFINE_SPINLOCK(name) spinlock_t name = {0}

void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
void spin_lock_bh(spinlock_t *lock);
void spin_unlock_bh(spinlock_t *lock);

// ---------------------------------------------------------------- time
// The tick counter: 32 bits, HZ per second, it wraps. Compare two tick
// values by the sign of their difference. One processor (the timekeeper)
// writes it and every processor reads it, each read one plain load of the
// whole word.
class tick_counter {
public:
  constexpr explicit tick_counter(u32 start) : value_(start) {}
  tick_counter(const tick_counter &) = delete;
  tick_counter &operator=(const tick_counter &) = delete;

  operator u32() const { return value_.load(std::memory_order_relaxed); }
  void set(u32 now) { value_.store(now, std::memory_order_relaxed); }

private:
  std::atomic<u32> value_;
};
extern tick_counter jiffies;

struct timer_list {
  list_head entry; // next is none while the timer is not pending
  u32 expires;
  void (*function)(unsigned long);
  unsigned long data;
};

void init_timer(timer_list *timer);
// Arms a timer that is not pending; arming a pending one this way is a bug.
int __mod_timer(timer_list *timer, u32 expires);
// Re-arms a timer, pending or not. Returns 1 when it was pending.
int mod_timer(timer_list *timer, u32 expires);
// Deactivates a timer without waiting for a running callback. Returns 1
// when it was pending.
int del_timer(timer_list *timer);
// Deactivates a timer and waits until its callback, if it is running on
// another processor, has returned. Never called with a lock that the
// callback takes held, nor from the callback itself. Returns 1 when it was
// pending.
int del_timer_sync(timer_list *timer);

// A plain load of the link, which the processor that keeps time may clear
// at any moment when the timer's tick comes.
[[nodiscard]] inline bool timer_pending(const timer_list *timer) {
  return __atomic_load_n(&timer->entry.next, __ATOMIC_RELAXED) != nullptr;
}

// Arms a prepared timer at its `expires`.
inline void add_timer(timer_list *timer) {
  __mod_timer(timer, timer->expires);
}

// ---------------------------------------------------------------- capabilities
using kernel_cap_t = u32;
inline constexpr int CAP_NET_ADMIN = 12;

[[nodiscard]] inline bool cap_raised(kernel_cap_t caps, int cap) {
  return (caps & (1u << cap)) != 0;
}

// ---------------------------------------------------------------- socket buffers
// What the netlink core records on a buffer it hands to an input handler.
struct netlink_skb_parms {
  u32 pid;              // sender's port
  u32 dst_group;        // destination groups
  kernel_cap_t eff_cap; // sender's effective capabilities
};

// A linear socket buffer: data run from `data` to `tail`, room ends at `end`.
struct sk_buff {
  unsigned char *head;
  unsigned char *data;
  unsigned char *tail;
  unsigned char *end;
  unsigned int len;
  unsigned char *network_header; // an IPv4 header, at any alignment
  netlink_skb_parms nl;
};

// A buffer with `size` bytes of data room, or none. Never sleeps with
// GFP_ATOMIC.
[[nodiscard]] sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int fclone, int node);
// Frees a buffer that will not be sent.
void kfree_skb(sk_buff *skb);
// Appends `len` bytes at the tail and returns where they start. Passing the
// end stops the kernel (skb_over_panic).
unsigned char *skb_put(sk_buff *skb, unsigned int len);

[[nodiscard]] inline unsigned char *skb_network_header(const sk_buff *skb) {
  return skb->network_header;
}

[[nodiscard]] inline netlink_skb_parms &NETLINK_CB(sk_buff *skb) {
  return skb->nl;
}

// ---------------------------------------------------------------- modules
struct module {
  const char *name;
  int (*init)();
  void (*exit)();
  unsigned int refcnt; // kept by the kernel: rules and sockets using the module
};

// The module's own record, defined by the module.
extern module __this_module;
#define THIS_MODULE (&__this_module)

// ---------------------------------------------------------------- netlink
struct net;
extern net init_net;
struct mutex;
struct socket; // named "struct socket" where the C library also declares a function socket()

struct sock {
  struct socket *sk_socket; // the socket object behind this kernel socket
};

// Creates the kernel socket of protocol `unit`; `input` runs once for each
// datagram a process sends to it, synchronously in the sender's context.
// Returns none when the protocol is already held or memory ran out.
[[nodiscard]] sock *netlink_kernel_create(net *net, int unit, unsigned int groups,
                                          void (*input)(sk_buff *skb), mutex *cb_mutex,
                                          module *owner);
// Delivers a copy of the buffer's data to every member of `group` but port
// `pid`, and takes the buffer over whatever happens.
int netlink_broadcast(sock *ssk, sk_buff *skb, u32 pid, u32 group, gfp_t allocation);
void sock_release(struct socket *sock);

// ---------------------------------------------------------------- packet filter
struct net_device;

inline constexpr unsigned int XT_CONTINUE = 0xFFFFFFFFu;
inline constexpr unsigned int NF_DROP = 0;
inline constexpr unsigned int NF_ACCEPT = 1;
inline constexpr int XT_FUNCTION_MAXNAMELEN = 30;

// A match's registration. Zero or none in table, hooks and proto means any.
struct xt_match {
  list_head list;
  char name[XT_FUNCTION_MAXNAMELEN - 1];
  bool (*match)(const sk_buff *skb, const net_device *in, const net_device *out,
                const xt_match *match, const void *matchinfo, int offset, unsigned int protoff,
                bool *hotdrop);
  bool (*checkentry)(const char *tablename, const void *ip, const xt_match *match, void *matchinfo,
                     unsigned int hook_mask);
  void (*destroy)(const xt_match *match, void *matchinfo);
  module *me;
  const char *table;
  unsigned int matchsize;
  unsigned int hooks;
  unsigned short proto;
  unsigned short family;
  u8 revision;
};

// A target's registration, as for matches.
struct xt_target {
  list_head list;
  char name[XT_FUNCTION_MAXNAMELEN - 1];
  unsigned int (*target)(sk_buff *skb, const net_device *in, const net_device *out,
                         unsigned int hooknum, const xt_target *target, const void *targinfo);
  bool (*checkentry)(const char *tablename, const void *entry, const xt_target *target,
                     void *targinfo, unsigned int hook_mask);
  void (*destroy)(const xt_target *target, void *targinfo);
  module *me;
  const char *table;
  unsigned int targetsize;
  unsigned int hooks;
  unsigned short proto;
  unsigned short family;
  u8 revision;
};

[[nodiscard]] int xt_register_match(xt_match *match);
void xt_unregister_match(xt_match *match);
[[nodiscard]] int xt_register_target(xt_target *target);
void xt_unregister_target(xt_target *target);

// ---------------------------------------------------------------- IPv4 header
// Offsets of the addresses in an IPv4 header, which carries them big-endian.
inline constexpr unsigned int IPV4_SADDR = 12;
inline constexpr unsigned int IPV4_DADDR = 16;
