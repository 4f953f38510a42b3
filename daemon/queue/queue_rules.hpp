// The operator's queue rules as the system's packet filter counts them:
// the rules that send packets to the daemon's queue numbers, found in what
// `nft -j -t list ruleset` and `iptables-save -c` print, and the packets
// they sent. The difference between their count and the verdicts the
// daemon gave is what a full queue let through (fail-open) or dropped
// (fail-closed), which the kernel counts nowhere else.
//
// A rule counts when every queue it sends to is one of the daemon's; a
// rule that sends to some of the daemon's queues and to others, a native
// nftables queue rule without a counter of its own, or one whose queue is
// chosen by an expression, makes the count unknown (`problem` says which
// rule). iptables rules show up in nftables' listing as a target of the
// compatibility layer, without their queue numbers: they are taken from
// iptables-save alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veskorind {

struct queue_rule_count {
  std::uint64_t packets = 0; // that the rules sent to the queues
  std::size_t rules = 0;     // that send to the daemon's queues
  std::string problem;       // why the count is unknown; "" when it is known
};

// The queue rules' count beside the daemon's verdicts, both since the
// first reading after the queues were bound.
struct queue_rule_status {
  bool read = false;          // a reading has come
  queue_rule_count count;     // what the rules sent since the first reading
  std::uint64_t verdicts = 0; // what the daemon judged since then, paired with the reading
  // The rules' packets that met no verdict: what a full queue let through
  // (or dropped, fail-closed), give or take the packets that wait in the
  // queue as it is read.
  [[nodiscard]] std::uint64_t passed_full_queue() const {
    return count.packets > verdicts ? count.packets - verdicts : 0;
  }
};

// Adds what `more` found to `into`; the first problem stays.
void add_count(queue_rule_count &into, const queue_rule_count &more);

// The queue rules in the JSON of `nft -j -t list ruleset`.
[[nodiscard]] queue_rule_count count_nft_rules(std::string_view listing,
                                               std::span<const std::uint16_t> queues);

// The queue rules in the text of `iptables-save -c`.
[[nodiscard]] queue_rule_count count_iptables_rules(std::string_view saved,
                                                    std::span<const std::uint16_t> queues);

} // namespace veskorind
