#include "daemon/queue/verdict_runs.hpp"

namespace live {

std::vector<verdict_run> verdict_runs(std::span<const queued_packet> packets,
                                      std::span<const verdict> verdicts) {
  std::vector<verdict_run> runs;
  for (std::size_t i = 0; i < packets.size() && i < verdicts.size(); ++i) {
    const queued_packet &packet = packets[i];
    if (runs.empty() || runs.back().queue != packet.queue || runs.back().decision != verdicts[i])
      runs.push_back(verdict_run{.queue = packet.queue, .decision = verdicts[i]});
    runs.back().last_id = packet.id;
    ++runs.back().packets;
  }
  return runs;
}

} // namespace live
