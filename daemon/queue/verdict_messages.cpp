#include "daemon/queue/verdict_messages.hpp"

#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <cerrno>
#include <system_error>

namespace veskorind {

namespace {

// A verdict message: its header, the queue's header and the verdict
// attribute, well within this.
constexpr std::size_t message_room = 64;

bool worth_retrying(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

} // namespace

void send_with_retry(datagram_port &port, std::span<const std::uint8_t> datagram,
                     const std::string &what) {
  int error = 0;
  for (int attempt = 1; attempt <= send_attempts; ++attempt) {
    error = port.send(datagram);
    if (error == 0)
      return;
    // An interrupted send uses up an attempt too, so the loop stays bounded.
    if (error == EINTR)
      continue;
    if (!worth_retrying(error))
      break;
    if (attempt < send_attempts)
      port.wait_for_room();
  }
  throw std::system_error(error, std::generic_category(), what);
}

verdict_writer::verdict_writer(datagram_port &port)
    : port_(port), datagram_(verdict_datagram_bytes) {}

void verdict_writer::put(const verdict_run &run) {
  // The room is checked before the message is built in place: with 65536 bytes, a fill above 65472
  // is sent first.
  if (size_ + message_room > datagram_.size())
    flush();
  const int type = run.packets == 1 ? NFQNL_MSG_VERDICT : NFQNL_MSG_VERDICT_BATCH;
  nlmsghdr *message =
      nfq_nlmsg_put(reinterpret_cast<char *>(datagram_.data() + size_), type, run.queue);
  nfq_nlmsg_verdict_put(message, static_cast<int>(run.last_id), static_cast<int>(run.decision));
  size_ += message->nlmsg_len;
}

void verdict_writer::flush() {
  if (size_ == 0)
    return;
  const std::size_t size = size_;
  // Emptied before the send, so that a send that throws does not leave the old messages to go out
  // again with the next batch.
  size_ = 0;
  send_with_retry(port_, std::span(datagram_).first(size),
                  "cannot send verdicts to the packet queue");
}

} // namespace veskorind
