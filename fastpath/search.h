/* The search of one list's map, for both sides: `FP_RANGE_AT(i)` (defined
 * by the includer) gives a pointer to element i, or none past the end.
 * Element 0 holds the count in `low`; ranges 1 to count are sorted and
 * disjoint. Finds the last range whose low end is at most `addr`, in at
 * most FP_SEARCH_STEPS halvings, and says 1 when it holds `addr`, 0 when
 * not, -1 when the map is not as laid out. */
#ifndef VESKORIN_FASTPATH_SEARCH_H
#define VESKORIN_FASTPATH_SEARCH_H

#include "fastpath/layout.h"

#define FP_SEARCH_BODY(addr, result)                                                              \
  do {                                                                                            \
    const struct fp_range *fp_head = FP_RANGE_AT(0);                                              \
    __u32 fp_lo = 1, fp_hi, fp_step;                                                              \
    (result) = -1;                                                                                \
    if (!fp_head || fp_head->low > FP_MAX_RANGES)                                                 \
      break;                                                                                      \
    fp_hi = fp_head->low + 1; /* one past the last range */                                       \
    /* invariant: every range before fp_lo starts at or below addr, none from fp_hi on */         \
    for (fp_step = 0; fp_step < FP_SEARCH_STEPS + 1 && fp_lo < fp_hi; fp_step++) {                \
      __u32 fp_mid = fp_lo + (fp_hi - fp_lo) / 2;                                                 \
      const struct fp_range *fp_r = FP_RANGE_AT(fp_mid);                                          \
      if (!fp_r)                                                                                  \
        break;                                                                                    \
      if (fp_r->low <= (addr))                                                                    \
        fp_lo = fp_mid + 1;                                                                       \
      else                                                                                        \
        fp_hi = fp_mid;                                                                           \
    }                                                                                             \
    if (fp_lo < fp_hi)                                                                            \
      break;                                                                                      \
    if (fp_lo == 1) {                                                                             \
      (result) = 0;                                                                               \
      break;                                                                                      \
    }                                                                                             \
    {                                                                                             \
      const struct fp_range *fp_last = FP_RANGE_AT(fp_lo - 1);                                    \
      if (fp_last)                                                                                \
        (result) = (addr) <= fp_last->high;                                                       \
    }                                                                                             \
  } while (0)

#endif
