// veskorind: filters the kernel's queued packets through veskorin rules in
// the hosted module, on the real clock; or, with --capture, a capture file
// on its own clock.
#include "daemon/core/event_loop.hpp"
#include "daemon/core/monotonic_clock.hpp"
#include "daemon/core/queue_rule_reader.hpp"
#include "daemon/privilege.hpp"
#include "daemon/run.hpp"

#include "daemon/queue/dry_run_queue.hpp"

#if VESKORIN_KERNEL_QUEUE
#include "daemon/queue/nfqueue.hpp"
#endif

#if VESKORIN_FAST_PATH
#include "fastpath/loader.hpp"
#endif

#if VESKORIN_SERVICE_MANAGER
#include <systemd/sd-daemon.h>
#endif

#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace {

std::unique_ptr<veskorind::packet_queue> open_queue(std::span<const std::uint16_t> queues,
                                                    const veskorind::queue_binding &binding) {
#if VESKORIN_KERNEL_QUEUE
  return veskorind::open_kernel_queue(queues, binding);
#else
  (void)queues;
  (void)binding;
  throw std::runtime_error("this build of veskorind has no kernel packet queue binding");
#endif
}

#if VESKORIN_FAST_PATH
// Loads the fast path's program and attaches it at each interface's
// ingress; what the kernel refuses is thrown.
std::unique_ptr<fastpath::maps> open_fast_path(const std::vector<std::string> &interfaces) {
  auto program = std::make_unique<fastpath::program>();
  for (const std::string &interface : interfaces)
    program->attach(interface);
  return program;
}
#endif

// Tells the service manager, when the daemon runs under one, how far it is.
void tell_manager(const char *state) {
#if VESKORIN_SERVICE_MANAGER
  (void)sd_notify(0, state);
#else
  (void)state;
#endif
}

} // namespace

int main(int argc, char **argv) {
  veskorind::hold_loop_signals();
  veskorind::daemon_options options;
  if (std::optional<int> status = veskorind::parse_command_line(argc, argv, options))
    return *status;
  veskorind::monotonic_clock time;
  veskorind::daemon_environment environment {
    .open_queue =
        [&options](std::span<const std::uint16_t> queues) {
          return open_queue(queues, options.binding);
        },
    .time = &time, .missing_privilege = veskorind::missing_capability, .tell_manager = tell_manager,
    .peer_privileged = {}, .open_captures = veskorind::open_captures,
    .log = veskorind::is_journal_stream(STDERR_FILENO) ? veskorind::log_style::journal
                                                       : veskorind::log_style::stamped,
#if VESKORIN_FAST_PATH
    .open_fast_path = open_fast_path,
#else
    .open_fast_path = {},
#endif
    .read_queue_rules = veskorind::read_queue_rules,
  };
  return veskorind::run_daemon(options, environment, std::cout, std::cerr);
}
