// The verdict messages of the kernel's packet queue, apart from the
// socket: a message for each run (a plain verdict for a run of one packet,
// a batch verdict otherwise), packed into datagrams of at most
// verdict_datagram_bytes and handed to a datagram_port, which is the
// queue's socket in service and a recording in tests.
#pragma once

#include "daemon/queue/verdict_runs.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace veskorind {

// Verdict messages go out in datagrams of at most this size.
inline constexpr std::size_t verdict_datagram_bytes = 64 << 10;
// How many times a datagram is tried before its failure is fatal.
inline constexpr int send_attempts = 100;

// Where the datagrams go.
class datagram_port {
public:
  virtual ~datagram_port() = default;
  // Sends one datagram; returns 0, or the error number that sendto() set.
  virtual int send(std::span<const std::uint8_t> datagram) = 0;
  // Waits a short, bounded while for the socket to take more.
  virtual void wait_for_room() = 0;
};

// Sends `datagram` through `port`: again at once after EINTR, after
// waiting for room after EAGAIN and ENOBUFS (the kernel had no buffer for
// it a moment ago), up to send_attempts times in all. A packet without its
// verdict would wait in the kernel for ever, so any other error, or room
// that never comes, throws std::system_error saying `what`.
void send_with_retry(datagram_port &port, std::span<const std::uint8_t> datagram,
                     const std::string &what);

// Builds the verdict messages and sends them, as few datagrams as they fit
// in.
class verdict_writer {
public:
  explicit verdict_writer(datagram_port &port);

  // Appends the message of `run`, sending what was appended before first
  // when the datagram has no room for it.
  void put(const verdict_run &run);
  // Sends what was appended, if anything.
  void flush();

private:
  datagram_port &port_;
  std::vector<std::uint8_t> datagram_;
  std::size_t size_ = 0;
};

} // namespace veskorind
