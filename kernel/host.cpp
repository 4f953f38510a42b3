// Booting the user-space kernel and telling what a host left behind.
#include "kernel/internal.hpp"

#include <string>

namespace kernel {

// Faults first, so that nothing done while booting fails; the pieces that
// forget objects of the earlier boot (sockets, rules, registrations, loaded
// modules) last, once context, log and time are fresh. Resetting the filter
// leaves the table "filter" with its three built-in chains, policy ACCEPT.
void boot(const boot_options &options) {
  kernel::reset_faults();
  kernel::reset_context();
  kernel::reset_log(options.echo_log);
  kernel::reset_time(options.start_jiffies);
  kernel::reset_alloc();
  kernel::reset_netlink();
  kernel::reset_filter();
  kernel::reset_modules();
}

std::string leftovers() {
  return kernel::alloc_leftovers() + kernel::time_leftovers() + kernel::context_leftovers() +
         kernel::filter_leftovers() + kernel::netlink_leftovers() + kernel::module_leftovers();
}

} // namespace kernel
