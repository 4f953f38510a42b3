#include "daemon/queue/dry_run_queue.hpp"

#include "daemon/queue/verdict_runs.hpp"

#include "frontend/input_file.hpp"

#include "captures/replay_frames.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veskorind {

namespace {

constexpr std::int64_t nanoseconds_per_tick = 1'000'000'000 / HZ;

class dry_run_queue final : public capture_source {
public:
  dry_run_queue(std::vector<std::unique_ptr<capture_file>> files, const capture_request &request)
      : files_(std::move(files)), number_(request.queue), outgoing_(request.outgoing_chain),
        frames_(
            files_, request.warn,
            {.outgoing = request.outgoing_chain, .interfaces_tested = request.interfaces_tested}) {}

  [[nodiscard]] int fd() const override { return -1; }

  [[nodiscard]] std::span<const queued_packet> receive() override {
    if (ended_)
      return {};
    std::optional<replay_frames::frame> frame = frames_.next();
    if (!frame) {
      ended_ = true;
      return {};
    }
    due_ = std::max(due_, frame->due);
    take(frame->contents, frame->interface);
    ++counters_.packets;
    return {&packet_, 1};
  }

  void send_verdicts(std::span<const verdict> verdicts) override {
    counters_.messages += verdict_runs({&packet_, 1}, verdicts).size();
  }

  // Ends once a receive() found no frame left.
  [[nodiscard]] bool ended() const override { return ended_; }
  [[nodiscard]] queue_counters counters(std::uint16_t queue) const override {
    return queue == number_ ? counters_ : queue_counters{};
  }

  [[nodiscard]] std::int64_t now_nanoseconds() override {
    return frames_.start().value_or(0) + static_cast<std::int64_t>(due_) * nanoseconds_per_tick;
  }
  [[nodiscard]] std::optional<std::int64_t> start_nanoseconds() const override {
    return frames_.start();
  }
  [[nodiscard]] std::vector<capture_summary> captures() const override {
    return frames_.captures();
  }

private:
  void take(const frame_contents &contents, std::string_view interface) {
    packet_ = queued_packet{.queue = number_,
                            .id = static_cast<std::uint32_t>(counters_.packets + 1),
                            .from = hook::prerouting,
                            .protocol = protocol_ipv4,
                            .network = {}};
    (outgoing_ ? packet_.out_interface : packet_.in_interface) = interface;
    if (contents.kind == frame_kind::other) {
      packet_.protocol = 0;
      return;
    }
    if (contents.kind == frame_kind::malformed)
      return;
    std::size_t wanted = std::min(contents.total_length, copy_range);
    std::size_t copied = std::min(contents.packet.size(), wanted);
    std::fill(bytes_.begin(), bytes_.end(), 0);
    std::copy_n(contents.packet.begin(), copied, bytes_.begin());
    packet_.network = std::span<const std::uint8_t>(bytes_).first(wanted);
  }

  std::vector<std::unique_ptr<capture_file>> files_;
  std::uint16_t number_;
  bool outgoing_;
  replay_frames frames_;
  bool ended_ = false;
  std::uint64_t due_ = 0; // the tick of the frame last handed out
  std::array<std::uint8_t, copy_range> bytes_{};
  queued_packet packet_;
  queue_counters counters_;
};

// A capture as capture_input says: standard input, or a regular file
// within the cap, opened without waiting on a FIFO.
std::unique_ptr<capture_file> open_capture_input(const std::string &path) {
  if (path == "-")
    return std::make_unique<capture_file>(path);
  int fd = open_regular_input(path, capture_input);
  std::FILE *file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    int error = errno;
    ::close(fd);
    throw input_error(fmt::format("{}: cannot be opened: {}", path, std::strerror(error)));
  }
  return std::make_unique<capture_file>(path, file);
}

} // namespace

std::unique_ptr<capture_source> open_captures(const capture_request &request, diagnostics &errors) {
  if (std::count(request.paths.begin(), request.paths.end(), "-") > 1) {
    errors.push_back("standard input can be read only once");
    return nullptr;
  }
  std::vector<std::unique_ptr<capture_file>> files;
  for (const std::string &path : request.paths) {
    try {
      files.push_back(open_capture_input(path));
    } catch (const input_error &error) {
      errors.push_back(error.what());
    }
  }
  if (!errors.empty())
    return nullptr;
  return std::make_unique<dry_run_queue>(std::move(files), request);
}

} // namespace veskorind
