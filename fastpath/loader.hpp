// The kernel-side program, loaded and attached, and its maps kept.
//
// The program attaches at tc's ingress of each interface given: an
// accepted packet must carry a mark past the program, and only a socket
// buffer has one, which XDP runs before there is; tc's hook also works on
// every driver, veth included, with no copy of the packet. Where the
// kernel has tc links (tcx), the attachment is a link, which the kernel
// removes when the daemon ends, killed or not, so that no stale copy of
// the lists decides after it; elsewhere it is a filter at the clsact
// hook, with a handle of its own that the next start replaces.
//
// Maps change by whole replacement, each by one update of a slot that the
// program reads once per packet: the table by the slot of `table`, a list
// by its id in `lists`. No packet sees a half-made table or list; a packet
// sees the old one or the new one. The learned addresses change key by
// key, each key's change one update the program sees whole. The maps live only as long as the
// program: nothing is pinned, so only the daemon's descriptors reach them.
#pragma once

#include "fastpath/cache.hpp"
#include "fastpath/compile.hpp"

#include "kernel/host.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace fastpath {

class program final : public maps {
public:
  // Opens and loads the program, the verifier checking it. Throws
  // std::runtime_error saying why the kernel refused.
  program();
  // Detaches from every interface and frees the maps.
  ~program() override;
  program(const program &) = delete;
  program &operator=(const program &) = delete;

  // Attaches at the ingress of `interface`. Throws std::runtime_error
  // saying why it cannot.
  void attach(const std::string &interface);
  // The interfaces attached to, in order.
  [[nodiscard]] const std::vector<std::string> &interfaces() const { return interfaces_; }

  // Puts `table` in place; its counters start at zero. Lists it tests that
  // set_list has not been given yet are handed on. When the kernel refuses
  // the new table, none is left in place (every packet is handed on) and
  // the refusal is thrown.
  void set_table(const compiled_table &table) override;
  // Puts the merged ranges of list `id` in place, whole. Throws
  // std::runtime_error when the kernel refuses the map (memory).
  void set_list(std::uint32_t id, const std::vector<fp_range> &merged) override;
  // Forgets list `id`: a test of it is handed on.
  void drop_list(std::uint32_t id) override;

  // What the program decided on the table in place, by counter slot,
  // summed over the processors.
  [[nodiscard]] std::vector<kernel::counters> counters() const override;

  // The learned addresses, each key added and removed on its own; their
  // renewals read in batches.
  std::size_t learn(std::span<const fp_learned_key> keys, std::string &refused) override;
  std::uint64_t forget(const fp_learned_key &key) override;
  [[nodiscard]] std::vector<std::pair<fp_learned_key, std::uint64_t>> renewals() const override;

  // Runs the program on one Ethernet frame arriving with `mark`, as the
  // kernel's test run does, attached or not: whether it would drop the
  // frame, and the mark it leaves. Throws std::runtime_error when the
  // kernel refuses the run.
  struct trial {
    bool dropped = false;
    std::uint32_t mark = 0;
  };
  [[nodiscard]] trial run(std::span<const std::uint8_t> frame, std::uint32_t mark) const;

  struct state;

private:
  void put_table(const compiled_table &table);

  std::unique_ptr<state> state_;
  std::vector<std::string> interfaces_;
};

} // namespace fastpath
