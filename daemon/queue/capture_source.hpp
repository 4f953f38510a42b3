// The packets of a dry run: captures read as the daemon's packet queue,
// their timestamps its clock. The daemon sees only this interface; the
// capture reader behind it is linked into the program, not the daemon's
// library.
//
// Every frame is one packet queued from PREROUTING (so it runs through the
// chain the daemon was given), handed out one at a time, so that time
// moves to each frame's own tick. The captures are merged and timed as a
// replay merges and times them; the clock reads the tick of the frame last
// handed out, which never goes back.
#pragma once

#include "daemon/queue/daemon_clock.hpp"
#include "daemon/queue/queue.hpp"

#include "frontend/input_error.hpp"
#include "report/report.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veskorind {

class capture_source : public packet_queue, public daemon_clock {
public:
  // The timestamp of tick 0, the first frame; none when no capture holds
  // a frame.
  [[nodiscard]] virtual std::optional<std::int64_t> start_nanoseconds() const = 0;
  // What each capture held, in the order given; whole once ended().
  [[nodiscard]] virtual std::vector<capture_summary> captures() const = 0;
};

struct capture_request {
  std::vector<std::string> paths; // "-" for standard input
  std::uint16_t queue = 0;        // the queue number every packet comes from
  // Told of each step back of a capture's clock that is shown, and of a
  // capture that records no interface when the rules test one.
  std::function<void(const std::string &message)> warn;
  // The chain takes the packets this host sends (OUTPUT): frames marked as
  // received are left out, and a frame's interface is its output one.
  bool outgoing_chain = false;
  bool interfaces_tested = false; // the rules test -i or -o
};

// Opens the captures; none after adding to `errors` why they cannot be
// read (each message names its file).
using capture_opener =
    std::function<std::unique_ptr<capture_source>(const capture_request &, diagnostics &errors)>;

} // namespace veskorind
