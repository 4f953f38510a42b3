/* The traversal of a compiled table for one packet, one source for both
 * sides: the kernel-side program runs it on every packet, and the compiler's
 * tests run it against the module's own traversal. The includer defines,
 * before including this file,
 *
 *   FP_LIST_CONTAINS(id, addr)  1 when list `id` holds `addr`, 0 when it
 *                               does not, -1 when the list is not known
 *   FP_RENEW(table, id, addr)   1 when the learned addresses of list `id`
 *                               hold `addr`, after renewing it there at
 *                               the tick of the table's clock; 0 when
 *                               they do not
 *
 * Entries only lead forward (on_match and on_miss are past the entry or
 * FP_END), so a traversal visits each entry at most once and ends within
 * FP_MAX_ENTRIES steps. A renewal made on the way stands when a later
 * entry hands the packet on: the module then renews the entry once more,
 * later, and the later renewal is the one that stays. Nothing is counted
 * here: the caller counts the entries of `path` once the traversal has
 * decided, and nothing when it hands the packet on, since the module then
 * counts it itself. */
#ifndef VESKORIN_FASTPATH_EVALUATE_H
#define VESKORIN_FASTPATH_EVALUATE_H

#include "fastpath/layout.h"

struct fp_packet {
  __u32 src, dst; /* host order */
  __u8 protocol;
};

struct fp_result {
  __u32 action;  /* FP_ACCEPT, FP_DROP or FP_QUEUE */
  __u32 policy;  /* 1 when the chain's policy decided: its counter counts */
  __u64 path;    /* bit i: entry i matched */
};

/* 1 when the test holds, 0 when not, -1 when the list is not known. */
static inline int fp_list_test(__u32 id, __u32 addr, __u8 invert) {
  int in;
  if (id == 0)
    return 1;
  in = FP_LIST_CONTAINS(id, addr);
  if (in < 0)
    return -1;
  return (in != 0) != (invert != 0);
}

/* 1 when the entry matches, 0 when not, -1 when the program cannot tell.
 * The address and protocol tests come first: when one fails the entry
 * does not match, whatever its other matches would say. */
static inline int fp_entry_matches(const struct fp_entry *e, const struct fp_packet *p) {
  int src, dst;
  if (((p->src & e->src_mask) != e->src) != (e->invert_src != 0))
    return 0;
  if (((p->dst & e->dst_mask) != e->dst) != (e->invert_dst != 0))
    return 0;
  if (e->protocol != 0 && ((p->protocol != e->protocol) != (e->invert_protocol != 0)))
    return 0;
  src = fp_list_test(e->src_list, p->src, e->invert_src_list);
  if (src == 0)
    return 0;
  dst = fp_list_test(e->dst_list, p->dst, e->invert_dst_list);
  if (dst == 0)
    return 0;
  if (src < 0 || dst < 0 || e->unknown)
    return -1;
  return 1;
}

static inline struct fp_result fp_evaluate(const struct fp_table *t, const struct fp_packet *p) {
  struct fp_result r = {FP_QUEUE, 0, 0};
  __u32 i = 0;
  int step;
  for (step = 0; step < FP_MAX_ENTRIES; step++) {
    const struct fp_entry *e;
    int m;
    if (i == FP_END) {
      r.action = t->policy;
      r.policy = 1;
      return r;
    }
    if (i >= t->count || i >= FP_MAX_ENTRIES)
      return r;
    e = &t->entries[i];
    m = fp_entry_matches(e, p);
    if (m < 0)
      return r;
    if (m == 0) {
      i = e->on_miss;
      continue;
    }
    if (e->action == FP_LEARN &&
        !FP_RENEW(t, e->learn_list, e->learn_dst ? p->dst : p->src))
      return r;
    r.path |= (__u64)1 << i;
    if (e->action != FP_NEXT && e->action != FP_LEARN) {
      r.action = e->action;
      return r;
    }
    i = e->on_match;
  }
  if (i == FP_END) {
    r.action = t->policy;
    r.policy = 1;
  }
  return r;
}

#endif
