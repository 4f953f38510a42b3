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

namespace veskorind {

// Opens every capture of the request and reads them as one queue; as in a
// replay, a frame beyond the longest replay breaks its capture there.
[[nodiscard]] std::unique_ptr<capture_source> open_captures(const capture_request &request,
                                                            diagnostics &errors);

} // namespace veskorind
