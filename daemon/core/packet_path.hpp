// One packet from the queue through the module: the IPv4 header read, the
// packet put in a socket buffer at its announced length, the chain of its
// hook run, the verdict counted. Each thread that filters packets has a
// path of its own: its bytes and its socket buffer are refilled packet
// after packet, and no other thread touches them.
#pragma once

#include "daemon/queue/queue.hpp"

#include "kernel/host.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace veskorind {

// What one queue met. Every packet gets a verdict: packets = accepted +
// dropped; not-IPv4 and malformed packets are among the accepted.
struct queue_stats {
  std::uint64_t packets = 0;
  std::uint64_t accepted = 0;
  std::uint64_t dropped = 0;
  std::uint64_t not_ipv4 = 0;
  std::uint64_t malformed = 0;
};

// The chains that packets of each hook run through.
struct hook_chains {
  kernel::chain_handle input, forward, output;
  // PREROUTING and POSTROUTING, which have no chain of their own in the
  // filter table.
  kernel::chain_handle other;
};

class packet_path {
public:
  explicit packet_path(hook_chains chains);

  // Runs `packet` through its chain and counts it in `stats`. Malformed
  // and not-IPv4 packets are accepted unseen.
  [[nodiscard]] verdict filter(const queued_packet &packet, queue_stats &stats);

  // The batch loop's one step, on whichever thread serves `queue`: reads
  // the packets that wait, tells `received` of them (empty too), and when
  // there are some, calls `before` (time moved to now, say), runs each
  // through its chain, counted in `stats_of(packet)`, and sends the
  // verdicts back at once. Returns how many packets there were.
  template <typename Received, typename Before, typename StatsOf>
  std::size_t run_batch(packet_queue &queue, Received received, Before before, StatsOf stats_of) {
    std::span<const queued_packet> batch = queue.receive();
    received(batch);
    if (batch.empty())
      return 0;
    before();
    verdicts_.clear();
    for (const queued_packet &packet : batch)
      verdicts_.push_back(filter(packet, stats_of(packet)));
    queue.send_verdicts(verdicts_);
    return batch.size();
  }

private:
  [[nodiscard]] kernel::chain_handle chain_of(hook from) const;

  hook_chains chains_;
  std::vector<std::uint8_t> bytes_; // zeros past what a packet copies
  std::unique_ptr<kernel::packet> skb_ = std::make_unique<kernel::packet>();
  std::vector<verdict> verdicts_; // of the batch being judged
};

} // namespace veskorind
