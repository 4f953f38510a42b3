/*
 * Defines the lock handle_message holds while it applies control records.
 */
#include "channel/lock.hpp"

DEFINE_SPINLOCK(veskorin_lock);
