// Booting the user-space kernel and telling what a host left behind.
#include "kernel/standin.hpp"

#include <string>

namespace host {

// Faults first, so that nothing done while booting fails; the pieces that
// forget objects of the earlier boot (sockets, rules, registrations, loaded
// modules) last, once context, log and time are fresh. Resetting the filter
// leaves the table "filter" with its three built-in chains, policy ACCEPT.
void boot(const boot_options &options) {
  standin::reset_faults();
  standin::reset_context();
  standin::reset_log(options.echo_log);
  standin::reset_time(options.start_jiffies);
  standin::reset_alloc();
  standin::reset_netlink();
  standin::reset_filter();
  standin::reset_modules();
}

std::string leftovers() {
  return standin::alloc_leftovers() + standin::time_leftovers() + standin::context_leftovers() +
         standin::filter_leftovers() + standin::netlink_leftovers() + standin::module_leftovers();
}

} // namespace host
