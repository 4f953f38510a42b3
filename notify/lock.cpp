#include "notify/lock.hpp"

DEFINE_SPINLOCK(veskorin_lock);
