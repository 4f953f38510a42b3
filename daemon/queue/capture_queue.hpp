// A capture file as the daemon's packet queue, for a dry run: each frame
// is one packet queued from PREROUTING (so it runs through the chain the
// daemon was given), and the capture's timestamps are the daemon's clock.
//
// Frames that carry no IPv4 packet come with no protocol; frames whose
// IPv4 header the link layer finds unsound come with no bytes, so that the
// daemon counts them as not IPv4 and as malformed as a replay does. A
// header cut short by the capture's snapshot length is filled up with
// zeros, as a replay fills it.
#pragma once

#include "daemon/core/daemon_clock.hpp"
#include "daemon/queue/queue.hpp"

#include "tools/capture.hpp"

#include <array>
#include <memory>
#include <optional>

namespace live {

// The time of the frame last handed out; before the first, the first's.
class capture_clock final : public clock {
public:
  [[nodiscard]] std::int64_t now_nanoseconds() override { return now_; }
  void set(std::int64_t nanoseconds) { now_ = nanoseconds; }

private:
  std::int64_t now_ = 0;
};

class capture_queue final : public packet_queue {
public:
  // Reads `file`, setting `time` as it goes; every packet comes from
  // queue `number`.
  capture_queue(std::unique_ptr<capture_file> file, capture_clock &time, std::uint16_t number);

  [[nodiscard]] int fd() const override { return -1; }
  // One frame at a time, so that time moves to each frame's own tick.
  [[nodiscard]] std::span<const queued_packet> receive() override;
  void send_verdicts(std::span<const verdict> verdicts) override;
  [[nodiscard]] bool ended() const override { return !pending_; }
  [[nodiscard]] queue_counters counters(std::uint16_t queue) const override;

  [[nodiscard]] const capture_file &file() const { return *file_; }
  // The timestamp of the first frame, tick 0 of the run; none for an empty
  // capture.
  [[nodiscard]] std::optional<std::int64_t> first_nanoseconds() const { return first_nanoseconds_; }

private:
  void take(const captured_frame &frame);

  std::unique_ptr<capture_file> file_;
  capture_clock &time_;
  std::uint16_t number_;
  std::optional<captured_frame> pending_;
  std::optional<std::int64_t> first_nanoseconds_;
  std::array<std::uint8_t, copy_range> bytes_{};
  queued_packet packet_;
  queue_counters counters_;
};

} // namespace live
