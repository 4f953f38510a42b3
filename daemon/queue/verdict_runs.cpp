#include "daemon/queue/verdict_runs.hpp"

#include <algorithm>

namespace veskorind {

std::vector<verdict_run> verdict_runs(std::span<const queued_packet> packets,
                                      std::span<const verdict> verdicts) {
  std::vector<verdict_run> runs;
  std::vector<verdict_run> open; // one per queue seen, in the order first seen
  for (std::size_t i = 0; i < packets.size() && i < verdicts.size(); ++i) {
    const queued_packet &packet = packets[i];
    auto current = std::ranges::find(open, packet.queue, &verdict_run::queue);
    if (current == open.end()) {
      open.push_back(verdict_run{.queue = packet.queue, .decision = verdicts[i]});
      current = open.end() - 1;
    } else if (current->decision != verdicts[i]) {
      // Ids 1, 2 and 3 of one queue with accept, accept, drop give an accept run of 2 ending at id
      // 2 here, and a drop run ending at id 3 after the loop.
      runs.push_back(*current);
      *current = verdict_run{.queue = packet.queue, .decision = verdicts[i]};
    }
    current->last_id = packet.id;
    ++current->packets;
  }
  runs.insert(runs.end(), open.begin(), open.end());
  return runs;
}

} // namespace veskorind
