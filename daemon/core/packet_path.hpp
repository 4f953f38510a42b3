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

private:
  [[nodiscard]] kernel::chain_handle chain_of(hook from) const;

  hook_chains chains_;
  std::vector<std::uint8_t> bytes_; // zeros past what a packet copies
  std::unique_ptr<kernel::packet> skb_ = std::make_unique<kernel::packet>();
};

} // namespace veskorind
