// How a table's rules are replaced while packets run through them on other
// processors, as the kernel replaces its tables: build the new rule set,
// publish it in one step, wait until every processor has passed a
// quiescent point, then destroy what the old one alone still held.
//
// A packet marks its processor with the filter's epoch when it enters a
// table and clears the mark when it leaves (filter_traversal.cpp): between
// packets a processor is quiescent. A change publishes, moves the epoch on
// and waits until no other processor holds a mark from before; a packet
// marked since then found the new rule set, so nothing it can reach goes.
// With one processor nothing is ever waited for, and the destroys run
// where they always did, inside the call that removed the rules.
//
// A packet's mark must be seen by a change that no longer finds the mark's
// packet reading the new rule set. Where the host can make every thread of
// the process pass a full memory barrier at the change's request (the
// private expedited membarrier), the change asks for one before it reads
// the marks, and packets set their mark with a plain store: as in the
// kernel, a packet pays no barrier and no locked instruction for reading
// the rules, and a change pays for it instead (about 13 us a change on a
// virtual machine whose other processors are busy; nothing while the
// changing processor is the only one). Elsewhere the packet's store of its
// mark is a full barrier.
#include "kernel/filter.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kernel::packet_filter {

namespace {

bool register_membarrier() {
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

} // namespace

constinit std::atomic<std::uint64_t> epoch{1};
const bool barrier_on_request = register_membarrier();

kernel::counters counters_per_processor::sum() const {
  kernel::counters total;
  for (unsigned int n = 0; n < max_processors; ++n) {
    total.packets += of_[n].packets.load(std::memory_order_relaxed);
    total.bytes += of_[n].bytes.load(std::memory_order_relaxed);
  }
  return total;
}

table::~table() {
  delete active.load(std::memory_order_relaxed);
}

unsigned int take_slot(table &t) {
  if (t.free_slots.empty())
    return t.slots++;
  const unsigned int slot = t.free_slots.back();
  t.free_slots.pop_back();
  return slot;
}

void synchronize_packets() {
  const std::uint64_t now = epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  // Alone, no processor can be reading; one that becomes a processor after
  // the test starts its packets after the new rule set was published.
  if (barrier_on_request && other_processors(running_processor) &&
      syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
    panic("membarrier failed after it was registered");
  for (;;) {
    const std::uint64_t oldest = oldest_reading(running_processor);
    if (oldest == 0 || oldest >= now)
      return;
    std::this_thread::yield();
  }
}

namespace {

rule_set *build(const table &t) {
  auto *set = new rule_set;
  std::size_t total = 0;
  for (const auto &c : t.chains)
    total += c->rules.size();
  set->rules.reserve(total);
  set->chains.assign(t.slots, chain_view{nullptr, 0, NF_ACCEPT});
  std::vector<std::size_t> starts(t.slots, 0);
  for (const auto &c : t.chains) {
    starts[c->slot] = set->rules.size();
    for (const auto &r : c->rules)
      set->rules.push_back(r.get());
    set->chains[c->slot] = {nullptr, c->rules.size(), c->policy};
  }
  for (const auto &c : t.chains)
    set->chains[c->slot].rules = set->rules.data() + starts[c->slot];
  return set;
}

} // namespace

void publish(table &t, std::vector<std::unique_ptr<rule>> removed) {
  const rule_set *old = t.active.exchange(build(t), std::memory_order_seq_cst);
  synchronize_packets();
  for (const auto &r : removed)
    destroy_extensions(*r);
  delete old;
}

} // namespace kernel::packet_filter
