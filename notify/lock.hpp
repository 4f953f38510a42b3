// The module's one lock. It guards the list registry, every list and its
// tree, the expiry queue, the pending notification buffer and flush_timer.
// Process context takes it with bottom halves disabled (spin_lock_bh);
// packet and timer context, where bottom halves are already off, plainly.
// No path holding it sleeps.
#pragma once

#include "module/kernel.hpp"

extern spinlock_t veskorin_lock;
