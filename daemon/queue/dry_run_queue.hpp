// The daemon's dry run on captures, read as a replay reads them (see
// daemon/queue/capture_source.hpp).
//
// Frames that carry no IPv4 packet come with no protocol; frames whose
// IPv4 header the link layer finds unsound come with no bytes, so that the
// daemon counts them as not IPv4 and as malformed as a replay does. A
// header cut short by the capture's snapshot length is filled up with
// zeros, as a replay fills it.
#pragma once

#include "daemon/queue/capture_source.hpp"

#include "frontend/input_file.hpp"

namespace veskorind {

// What a capture given to the dry run may be: standard input ("-", read
// frame by frame, one frame in memory at a time), or a regular file of at
// most 64 GiB, far more than a dry run is given; a FIFO or a device is
// refused at once, never waited on.
inline constexpr input_rule capture_input{
    .cap = std::uint64_t{64} << 30, .what = "a capture", .standard_input = true};

// Opens every capture of the request and reads them as one queue; as in a
// replay, a frame beyond the longest replay breaks its capture there.
[[nodiscard]] std::unique_ptr<capture_source> open_captures(const capture_request &request,
                                                            diagnostics &errors);

} // namespace veskorind
