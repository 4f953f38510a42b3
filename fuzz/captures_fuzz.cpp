// Captures, pcap or pcapng bytes, through the real capture reader (libpcap
// for pcap, the block reader for pcapng, reading from memory) and the
// search for the IPv4 packet in each frame by its interface's link type.
#include "captures/capture.hpp"
#include "captures/link_layer.hpp"
#include "frontend/input_error.hpp"
#include "report/clock.hpp"

#include <cstdio>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::FILE *file = fmemopen(const_cast<std::uint8_t *>(data), size, "rb");
  if (file == nullptr)
    return 0;
  try {
    capture_file capture("capture", file);
    std::optional<std::int64_t> origin;
    while (std::optional<captured_frame> frame = capture.next()) {
      origin = origin.value_or(frame->nanoseconds);
      (void)tick_of_frame(frame->nanoseconds, *origin);
      (void)frame_ipv4(capture.link_type(), frame->bytes, frame->wire_length);
    }
  } catch (const input_error &) {
  }
  return 0;
}
