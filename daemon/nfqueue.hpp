// The kernel's packet queue (NFQUEUE) as a live::packet_queue: one netlink
// socket bound to every queue number asked for, copying the first
// copy_range bytes of each packet, fail-open (the kernel accepts what does
// not fit in a full queue) and GSO (packets are queued unsegmented).
#pragma once

#include "daemon/queue.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace live {

// Binds the queues. Throws std::runtime_error with a message naming the
// queue and the reason (for instance a queue that another process holds)
// after undoing whatever was bound. The queue unbinds when destroyed.
[[nodiscard]] std::unique_ptr<packet_queue>
open_kernel_queue(std::span<const std::uint16_t> queues);

} // namespace live
