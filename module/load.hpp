// Loading and unloading the module.
//
// Timers of the module:
//  - cleanup_timer: armed at load for 1000 ticks later, re-armed by every
//    sweep for 1000 ticks after it ends, deleted at unload.
//  - flush_timer: prepared at load, armed when a notification buffer is
//    started, fires 100 ticks later and broadcasts it; deleted at unload.
#pragma once

#include "boundary/kernel.hpp"

extern xt_match veskorin_match_reg;
extern xt_target veskorin_target_reg;

// Prepares the timers, registers the target and the match, and opens the
// control socket. 0, or -EINVAL with nothing left behind.
[[nodiscard]] int init_module();
// Stops the timers, drops a pending buffer unsent, closes the socket,
// unregisters match and target, frees every list.
void cleanup_module();
