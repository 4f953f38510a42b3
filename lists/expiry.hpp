// Expiry of dynamic entries.
//
// Timer: cleanup_timer runs a sweep every VESKORIN_SWEEP_TICKS ticks,
// counted from the end of one run to the next expiry, for as long as the
// module is loaded. The sweep removes every queued entry whose expiry time
// has passed and announces each with a DEL record.
#pragma once

#include "boundary/kernel.hpp"

inline constexpr u32 VESKORIN_SWEEP_TICKS = 1000;

extern timer_list cleanup_timer; // callback cleanup_timer_expired, data 0

// cleanup_timer's callback.
void cleanup_timer_expired(unsigned long data);
