// veskorind: filters the kernel's queued packets through veskorin rules in
// the hosted module, on the real clock; or, with --capture, a capture file
// on its own clock.
#include "daemon/event_loop.hpp"
#include "daemon/monotonic_clock.hpp"
#include "daemon/privilege.hpp"
#include "daemon/run.hpp"

#if VESKORIN_KERNEL_QUEUE
#include "daemon/nfqueue.hpp"
#endif

#include <iostream>
#include <stdexcept>

namespace {

std::unique_ptr<live::packet_queue> open_queue(std::span<const std::uint16_t> queues) {
#if VESKORIN_KERNEL_QUEUE
  return live::open_kernel_queue(queues);
#else
  (void)queues;
  throw std::runtime_error("this build of veskorind has no kernel packet queue binding");
#endif
}

} // namespace

int main(int argc, char **argv) {
  live::hold_loop_signals();
  live::daemon_options options;
  if (std::optional<int> status = live::parse_command_line(argc, argv, options))
    return *status;
  live::monotonic_clock time;
  live::daemon_environment environment{
      .open_queue = open_queue, .time = &time, .missing_privilege = live::missing_capability};
  return live::run_daemon(options, environment, std::cout, std::cerr);
}
