// The baselines that the daemon's batched queue is measured against, on
// libnetfilter_queue's own handle: batched reads with one verdict message
// and system call per packet (`reads`), or one packet per read and one
// verdict per system call, the plain protocol (`none`). The daemon has
// neither: it reads many packets at a time and answers each run of equal
// verdicts with one message.
#pragma once

#include <chrono>
#include <cstdint>

struct plain_counts {
  std::uint64_t packets = 0;
  std::uint64_t messages = 0; // verdict messages sent
  std::uint64_t enobufs = 0;  // reads that found the socket overrun
  double busy_seconds = 0;    // from the first packet to the last
};

// Binds queue `number`, accepts every packet until `end` or until `stop`
// (a descriptor) becomes readable, and counts. `batched_reads` reads up to
// 64 datagrams a system call. Throws std::runtime_error when the queue
// cannot be bound.
[[nodiscard]] plain_counts accept_plainly(std::uint16_t number, bool batched_reads, int stop,
                                          std::chrono::steady_clock::time_point end);
