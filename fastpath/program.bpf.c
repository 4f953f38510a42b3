/* The fast path: at the ingress of an interface (tc's clsact), evaluates
 * the compiled rule set for each IPv4 packet. A packet the table decides
 * DROP is dropped here; one it decides ACCEPT goes on carrying the table's
 * mark, which the queue rule skips; every other packet goes on without the
 * mark, to the queue and the module, as if the program were not there.
 * Only decided packets count, per processor, on the rules they matched. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/ip.h>
#include <linux/pkt_cls.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "fastpath/layout.h"

struct table_map {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __uint(key_size, sizeof(__u32));
  __uint(value_size, sizeof(struct fp_table));
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
  __uint(max_entries, 1);
  __type(key, __u32);
  __array(values, struct table_map);
} table SEC(".maps");

/* A template: each list's map is made to the size of its ranges, and
 * filled through a mapping of its memory. */
struct list_map {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __uint(map_flags, BPF_F_INNER_MAP | BPF_F_MMAPABLE);
  __uint(key_size, sizeof(__u32));
  __uint(value_size, sizeof(struct fp_range));
};

struct {
  __uint(type, BPF_MAP_TYPE_HASH_OF_MAPS);
  __uint(max_entries, FP_MAX_LISTS);
  __type(key, __u32);
  __array(values, struct list_map);
} lists SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 2 * FP_MAX_COUNTERS);
  __type(key, __u32);
  __type(value, struct fp_counter);
} counters SEC(".maps");

/* Allocated as the daemon adds keys: the program never adds one. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, FP_MAX_LEARNED);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct fp_learned_key);
  __type(value, __u64);
} learned SEC(".maps");

#include "fastpath/search.h"

/* Verified once on its own, whatever the number of calls. */
__attribute__((noinline)) int fp_list_contains(__u32 id, __u32 addr) {
  void *list = bpf_map_lookup_elem(&lists, &id);
  int in;
  if (!list)
    return -1;
#define FP_RANGE_AT(i)                                                                            \
  ({                                                                                              \
    __u32 fp_key = (i);                                                                           \
    (const struct fp_range *)bpf_map_lookup_elem(list, &fp_key);                                  \
  })
  FP_SEARCH_BODY(addr, in);
#undef FP_RANGE_AT
  return in;
}

/* Keeps the tick of the packet for the daemon to give the module's entry.
 * A value already at this tick is left as it is, so that a flood from one
 * address writes its line once a tick, not on every packet. */
__attribute__((noinline)) int fp_renew(__u64 origin, __u64 length, __u32 id, __u32 addr) {
  struct fp_learned_key key = {id, addr};
  __u64 *seen, now, tick;
  if (length == 0)
    return 0;
  seen = bpf_map_lookup_elem(&learned, &key);
  if (!seen)
    return 0;
  now = bpf_ktime_get_ns();
  if (now < origin)
    return 0;
  tick = (now - origin) / length + 1;
  if (*seen != tick)
    *seen = tick;
  return 1;
}

#define FP_LIST_CONTAINS(id, addr) fp_list_contains(id, addr)
#define FP_RENEW(table, id, addr) fp_renew((table)->tick_origin, (table)->tick_length, id, addr)
#include "fastpath/evaluate.h"

static __always_inline void count(__u32 slot, __u64 bytes) {
  struct fp_counter *c = bpf_map_lookup_elem(&counters, &slot);
  if (c) {
    c->packets += 1;
    c->bytes += bytes;
  }
}

SEC("tc")
int fastpath_ingress(struct __sk_buff *skb) {
  void *data = (void *)(long)skb->data;
  void *data_end = (void *)(long)skb->data_end;
  struct ethhdr *eth = data;
  struct iphdr *ip;
  struct fp_packet packet;
  struct fp_result result;
  const struct fp_table *t;
  void *inner;
  __u32 zero = 0, i, length, header;

  inner = bpf_map_lookup_elem(&table, &zero);
  if (!inner)
    return TC_ACT_OK;
  t = bpf_map_lookup_elem(inner, &zero);
  if (!t)
    return TC_ACT_OK;
  /* Only what the program decides skips the queue. */
  skb->mark &= ~t->mark;
  if ((void *)(eth + 1) > data_end || eth->h_proto != bpf_htons(ETH_P_IP))
    return TC_ACT_OK;
  ip = (void *)(eth + 1);
  if ((void *)(ip + 1) > data_end || ip->version != 4)
    return TC_ACT_OK;
  header = ip->ihl * 4u;
  length = bpf_ntohs(ip->tot_len);
  if (header < sizeof(*ip) || header > length)
    return TC_ACT_OK; /* malformed: the daemon accepts it unseen */

  packet.src = bpf_ntohl(ip->saddr);
  packet.dst = bpf_ntohl(ip->daddr);
  packet.protocol = ip->protocol;
  result = fp_evaluate(t, &packet);
  if (result.action != FP_ACCEPT && result.action != FP_DROP)
    return TC_ACT_OK;

  /* Only the entries in use can have matched. */
  for (i = 0; i < FP_MAX_ENTRIES && i < t->count; i++)
    if (result.path >> i & 1)
      count(t->counter_base + t->entries[i].counter, length);
  if (result.policy)
    count(t->counter_base + t->policy_counter, length);
  if (result.action == FP_DROP)
    return TC_ACT_SHOT;
  skb->mark |= t->mark;
  return TC_ACT_OK;
}

char LICENSE[] SEC("license") = "GPL";
