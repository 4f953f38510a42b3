/*
 * Replays a capture through the packet queue interface, always holding one frame read ahead. The
 * constructor reads the first frame and sets the clock by it; each receive() then hands out the
 * held frame and fetches the next, so ended() turns true as soon as the last frame is out, before
 * its verdict.
 */
#include "daemon/queue/capture_queue.hpp"

#include "daemon/queue/verdict_runs.hpp"

#include "tools/link_layer.hpp"

#include <algorithm>

namespace live {

capture_queue::capture_queue(std::unique_ptr<capture_file> file, capture_clock &time,
                             std::uint16_t number)
    : file_(std::move(file)), time_(time), number_(number), pending_(file_->next()) {
  if (pending_) {
    time_.set(pending_->nanoseconds);
    first_nanoseconds_ = pending_->nanoseconds;
  }
}

std::span<const queued_packet> capture_queue::receive() {
  if (!pending_)
    return {};
  // Must precede both the refill of pending_ and the increment, since the id is packets + 1: the
  // first frame gets 1.
  take(*pending_);
  time_.set(pending_->nanoseconds);
  pending_ = file_->next();
  ++counters_.packets;
  return {&packet_, 1};
}

void capture_queue::take(const captured_frame &frame) {
  frame_contents contents = frame_ipv4(file_->link_type(), frame.bytes, frame.wire_length);
  packet_ = queued_packet{.queue = number_,
                          .id = static_cast<std::uint32_t>(counters_.packets + 1),
                          .from = hook::prerouting,
                          .protocol = protocol_ipv4,
                          .network = {}};
  if (contents.kind == frame_kind::other) {
    packet_.protocol = 0;
    return;
  }
  if (contents.kind == frame_kind::malformed)
    return;
  // A 60-byte packet captured to 40 bytes, with copy_range no smaller than 60, yields 40 bytes and
  // 20 zeros.
  std::size_t wanted = std::min(contents.total_length, copy_range);
  std::size_t copied = std::min(contents.packet.size(), wanted);
  std::fill(bytes_.begin(), bytes_.end(), 0);
  std::copy_n(contents.packet.begin(), copied, bytes_.begin());
  packet_.network = std::span<const std::uint8_t>(bytes_).first(wanted);
}

void capture_queue::send_verdicts(std::span<const verdict> verdicts) {
  // Nothing is sent; only the messages the verdicts would take are counted.
  counters_.messages += verdict_runs({&packet_, 1}, verdicts).size();
}

queue_counters capture_queue::counters(std::uint16_t queue) const {
  return queue == number_ ? counters_ : queue_counters{};
}

} // namespace live
