// The module's one lock. It guards the list registry, every list and its
// tree, the expiry queue, the pending notification buffer and flush_timer.
// Process context and the callback of flush_timer take it with bottom
// halves disabled (spin_lock_bh); the match, the target and the expiry
// sweep, where bottom halves are already off, take it plainly (spin_lock).
// No path holding it sleeps.
#pragma once

#include "boundary/kernel.hpp"

extern spinlock_t veskorin_lock;
