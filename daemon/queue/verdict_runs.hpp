// The verdict messages a batch needs: one for each run of a queue's
// packets with the same verdict. Each queue numbers its packets on its own,
// and a batch verdict names the last packet of its run and covers every
// earlier packet of that queue still waiting, which earlier messages of
// the batch have already decided; so packets of other queues between two
// of a queue's packets do not end that queue's run.
#pragma once

#include "daemon/queue/queue.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace veskorind {

struct verdict_run {
  std::uint16_t queue = 0;
  std::uint32_t last_id = 0; // the id of the run's last packet
  verdict decision = verdict::accept;
  std::size_t packets = 0;
  friend bool operator==(const verdict_run &, const verdict_run &) = default;
};

// The runs of `packets` with `verdicts` (the same length). A run comes out
// when its queue's verdict changes; the runs still open at the end follow,
// in the order their queues first appear. Each queue's runs keep the order
// of its packets; runs of different queues may interleave.
[[nodiscard]] std::vector<verdict_run> verdict_runs(std::span<const queued_packet> packets,
                                                    std::span<const verdict> verdicts);

} // namespace veskorind
