// The kernel's packet queue (NFQUEUE) as a veskorind::packet_queue: one netlink
// socket bound to every queue number asked for, copying the first
// copy_range bytes of each packet, fail-open by default (the kernel accepts
// what does not fit in a full queue; fail-closed, it drops it) and GSO
// (packets are queued unsegmented).
//
// receive() reads up to max_batch packets, many per system call; the
// descriptor stays readable while more wait. ENOBUFS (the kernel could not
// hand the socket a packet and, fail-open, accepted it) is counted once
// for the socket, never thrown; the packets it let through are counted
// under their queues by the ids they took.
#pragma once

#include "daemon/queue/queue.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace veskorind {

// The most packets that one receive() returns.
inline constexpr std::size_t max_batch = 1024;
// How often, at most, the queue looks at the kernel's table of queues to
// see whether one stood full while a batch was filtered (less often when
// the table is long).
inline constexpr std::chrono::milliseconds full_check_interval{100};

// Binds the queues. Throws std::runtime_error with a message naming the
// queue and the reason (for instance a queue that another process holds)
// after undoing whatever was bound. The queue unbinds when destroyed, after
// accepting the packets read and not yet answered and those still waiting
// on its socket.
// Many packets are read at a time and each run of consecutive packets of a
// queue with the same verdict is answered with one verdict message (a batch
// verdict), every message of a receive() in one system call.
// `binding` says how long each queue is and what the kernel does with a
// packet that finds it full.
[[nodiscard]] std::unique_ptr<packet_queue> open_kernel_queue(std::span<const std::uint16_t> queues,
                                                              queue_binding binding = {});

} // namespace veskorind
