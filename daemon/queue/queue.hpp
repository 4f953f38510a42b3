// Where the daemon's packets come from and where their verdicts go: the
// kernel's packet queue in service, a fake queue in tests, a capture file in
// a dry run. The event loop sees only this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace veskorind {

// The hook a packet was queued from, numbered as the kernel numbers them.
enum class hook : std::uint8_t {
  prerouting = 0,
  input = 1,
  forward = 2,
  output = 3,
  postrouting = 4,
};

// NF_DROP and NF_ACCEPT.
enum class verdict : std::uint32_t { drop = 0, accept = 1 };

// The link-layer protocol number of IPv4 (ETH_P_IP).
inline constexpr std::uint16_t protocol_ipv4 = 0x0800;

// Bytes of each packet that the queue copies to us: an IPv4 header with the
// longest options and the 20 bytes of a TCP header, all that the filter
// reads (ports, TCP flags, ICMP type and code).
inline constexpr std::size_t copy_range = 80;

struct queued_packet {
  std::uint16_t queue = 0; // the queue number it came from
  std::uint32_t id = 0;    // the kernel's id of the packet within its queue
  hook from = hook::input;
  std::uint16_t protocol = 0;            // link-layer protocol, host order (protocol_ipv4 for IPv4)
  std::span<const std::uint8_t> network; // the start of the packet, at most copy_range bytes
  // The names of the interfaces it came in on and leaves by; "" for none.
  std::string_view in_interface = {};
  std::string_view out_interface = {};
};

// Counters a queue keeps of what it met, for logs and status.
struct queue_counters {
  std::uint64_t packets = 0;  // packets received
  std::uint64_t messages = 0; // verdict messages sent
  // What the kernel let through without a verdict (the queue is fail-open),
  // as far as it can be told. Packets that found the daemon's socket full
  // are counted by the ids they took and never brought (unfiltered).
  // Packets that found the queue at its length are counted nowhere; the
  // queue looks at the kernel's table of queues before sending a batch's
  // verdicts, at most every full_check_interval (nfqueue.hpp), and counts the looks
  // (full_checks) and those that found the queue full (found_full).
  std::uint64_t unfiltered = 0;
  std::uint64_t full_checks = 0;
  std::uint64_t found_full = 0;
  // What the kernel dropped of the queue (a queue that is not fail-open),
  // at the last look.
  std::uint64_t kernel_dropped = 0;
};

// How the kernel holds each queue for the daemon.
struct queue_binding {
  // A packet that finds its queue full passes unfiltered (true) or is
  // dropped (false).
  bool fail_open = true;
  // The packets each queue holds, read or not, until their verdicts come:
  // enough for a short stall of the daemon at the rates of bench/README.md
  // ("Live traffic").
  std::uint32_t length = 8192;
};

// What a source of packets counts: by queue number, and for the socket
// that serves them. The packet queue counts its own; with a worker for each
// queue, the workers' counts together stand for the queues the loop no
// longer holds.
class queue_counts {
public:
  virtual ~queue_counts() = default;

  [[nodiscard]] virtual queue_counters counters(std::uint16_t queue) const = 0;

  // Times the socket that serves every queue overran (ENOBUFS): the kernel
  // could not hand it packets. One count for the socket, not for a queue.
  [[nodiscard]] virtual std::uint64_t enobufs() const { return 0; }
};

class packet_queue : public queue_counts {
public:
  // The descriptor to wait on for packets; -1 for a source that is always
  // ready (a capture, a fake queue).
  [[nodiscard]] virtual int fd() const = 0;

  // The packets that are waiting, read without blocking and many per system
  // call; empty when none wait. The packets stay valid until the next call
  // of receive() or send_verdicts().
  [[nodiscard]] virtual std::span<const queued_packet> receive() = 0;

  // The verdicts of the packets of the last receive(), in the same order.
  // A queue sends one message for each run of consecutive packets of one
  // queue number with the same verdict.
  virtual void send_verdicts(std::span<const verdict> verdicts) = 0;

  // True once the source has nothing more to give (the end of a capture);
  // the kernel's queue never ends.
  [[nodiscard]] virtual bool ended() const = 0;
};

} // namespace veskorind
