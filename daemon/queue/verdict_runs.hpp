// The verdict messages a batch needs: one for each run of consecutive
// packets of one queue with the same verdict. A batch verdict names the
// last packet of its run and covers every earlier packet of that queue
// still waiting, which earlier messages of the batch have already decided.
#pragma once

#include "daemon/queue/queue.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace live {

struct verdict_run {
  std::uint16_t queue = 0;
  std::uint32_t last_id = 0; // the id of the run's last packet
  verdict decision = verdict::accept;
  std::size_t packets = 0;
  friend bool operator==(const verdict_run &, const verdict_run &) = default;
};

// The runs of `packets` with `verdicts` (the same length), in order.
[[nodiscard]] std::vector<verdict_run> verdict_runs(std::span<const queued_packet> packets,
                                                    std::span<const verdict> verdicts);

} // namespace live
