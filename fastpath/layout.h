/* The maps the kernel-side program reads, as both sides lay them out: the
 * program (program.bpf.c, C for clang's BPF target) and the daemon's
 * compiler and loader (C++). Every field is a fixed-width integer; every
 * address, mask and range is in host order, as the module compares them.
 *
 *   table     ARRAY_OF_MAPS, 1 slot: the compiled rule set (struct
 *             fp_table), switched whole by one update of the slot
 *   lists     HASH_OF_MAPS by list id: each list's merged ranges, sorted
 *             (struct fp_range), element 0 holding the count; a list
 *             missing here is one the program cannot prove
 *   counters  PERCPU_ARRAY of 2 * FP_MAX_COUNTERS slots: what the
 *             program decided, per processor, summed when read; a table
 *             counts in the half its counter_base names, so that the
 *             table switched in never counts where the one before did
 *   learned   HASH by (list id, address), of at most FP_MAX_LEARNED keys:
 *             the addresses the module holds as learned in the lists the
 *             table learns into; the value is 1 + the daemon's tick of
 *             the last packet the program renewed the entry for, 0 for
 *             none since the daemon put the key in. Only
 *             the daemon adds and removes keys; the program writes values.
 */
#ifndef VESKORIN_FASTPATH_LAYOUT_H
#define VESKORIN_FASTPATH_LAYOUT_H

#include <linux/types.h>

/* Entries of a compiled table once jumps are expanded, and its counter
 * slots (one per rule reached, one for the chain's policy). */
#define FP_MAX_ENTRIES 64
#define FP_MAX_COUNTERS 64
/* Lists the program looks up. */
#define FP_MAX_LISTS 256
/* Ranges in one list: a binary search of FP_SEARCH_STEPS halvings covers
 * 2^FP_SEARCH_STEPS - 1 ranges (element 0 holds the count). */
#define FP_SEARCH_STEPS 21
#define FP_MAX_RANGES ((1u << FP_SEARCH_STEPS) - 1u)

/* Learned addresses the program renews in place. */
#define FP_MAX_LEARNED (1u << 18)

/* Where an entry leads: FP_END is the end of the chain (its policy). */
#define FP_END 0xffffu

/* What a matching entry does. */
enum fp_action {
  FP_NEXT = 0, /* go on at on_match */
  FP_ACCEPT = 1,
  FP_DROP = 2,
  FP_QUEUE = 3, /* hand the packet on to the queue, unmarked */
  /* the learning target: for an address the list holds as learned, renew
   * it and go on at on_match; for any other, hand the packet on */
  FP_LEARN = 4,
};

/* One rule of the chain, reached in traversal order. A packet matches when
 * every test holds; a packet that passes every test the program evaluates
 * but meets a match it does not (`unknown`) is handed on. */
struct fp_entry {
  __u32 src, src_mask;
  __u32 dst, dst_mask;
  __u32 src_list, dst_list; /* list ids; 0: no test */
  __u8 protocol;            /* 0: any */
  __u8 invert_src, invert_dst, invert_protocol;
  __u8 invert_src_list, invert_dst_list;
  __u8 unknown;
  __u8 action;
  __u16 on_match; /* for FP_NEXT: the entry that follows a match */
  __u16 on_miss;  /* the entry that follows a miss */
  __u16 counter;  /* the counter slot of the rule */
  __u8 learn_dst; /* for FP_LEARN: 1 learns the destination, 0 the source */
  __u8 pad;
  __u32 learn_list; /* for FP_LEARN: the list it learns into */
};

struct fp_table {
  __u32 count;        /* entries in use; an index at or past it hands on */
  __u32 policy;       /* FP_ACCEPT, FP_DROP or FP_QUEUE at FP_END */
  __u32 policy_counter;
  __u32 mark;         /* the bit an accepted packet carries */
  __u32 counter_base; /* 0 or FP_MAX_COUNTERS */
  __u32 pad;
  /* The daemon's clock: tick n began at tick_origin + n * tick_length on
   * the monotonic clock, in nanoseconds. */
  __u64 tick_origin, tick_length;
  struct fp_entry entries[FP_MAX_ENTRIES];
};

struct fp_range {
  __u32 low, high;
};

struct fp_learned_key {
  __u32 list, addr;
};

struct fp_counter {
  __u64 packets, bytes;
};

#endif
