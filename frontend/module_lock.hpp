// The module's lock for as long as it lives, given back also when the
// code under it throws.
#pragma once

#include "notify/lock.hpp"

struct module_lock {
  module_lock() { spin_lock_bh(&veskorin_lock); }
  ~module_lock() { spin_unlock_bh(&veskorin_lock); }
  module_lock(const module_lock &) = delete;
  module_lock &operator=(const module_lock &) = delete;
};
