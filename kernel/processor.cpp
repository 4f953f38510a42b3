// The registry of processors: which host threads run module code, with the
// number of each, and the counts that processors leave behind when their
// thread ends.
//
// A thread becomes a processor by making a kernel::processor (or by booting
// the kernel, which makes the booting thread one for the rest of its life)
// and takes the lowest free number. The host sums each processor's counts
// under the registry's lock; the sums are exact whenever no processor is
// running module code at the same time.
#include "kernel/internal.hpp"

#include <mutex>

namespace kernel {

thread_local constinit processor_state running_processor;

namespace {

struct registry_state {
  std::mutex lock;
  processor_state *slots[max_processors] = {};
  processor_totals gone{};            // counts of processors that ended, kmallocs as ever
  std::uint64_t kmallocs_at_boot = 0; // the sum of kmallocs when the kernel last booted
};

inline registry_state &registry() {
  static auto *const state = new registry_state{};
  return *state;
}

void add_counts(processor_totals &to, const processor_state &p) {
  const std::uint64_t kmallocs = p.kmallocs.load(std::memory_order_relaxed);
  to.live_objects += kmallocs + p.live_objects.load(std::memory_order_relaxed);
  to.live_bytes += p.live_bytes.load(std::memory_order_relaxed);
  to.allocations += kmallocs;
  for (std::size_t s = 0; s < counted_services; ++s)
    to.calls[s] += p.calls[s].load(std::memory_order_relaxed);
}

void register_processor(processor_state &p) {
  registry_state &r = registry();
  const std::lock_guard hold(r.lock);
  for (unsigned int n = 0; n < max_processors; ++n) {
    if (r.slots[n] == nullptr) {
      r.slots[n] = &p;
      p.number = n;
      p.mark = n + 1;
      return;
    }
  }
  panic("more than %u processors", max_processors);
}

} // namespace

void not_a_processor() {
  panic("module code run on a thread that is no processor: make a kernel::processor first");
}

processor_totals sum_processors() {
  registry_state &r = registry();
  const std::lock_guard hold(r.lock);
  processor_totals sum = r.gone;
  for (const processor_state *p : r.slots)
    if (p != nullptr)
      add_counts(sum, *p);
  sum.allocations -= r.kmallocs_at_boot;
  return sum;
}

std::uint64_t oldest_reading(const processor_state &self) {
  registry_state &r = registry();
  const std::lock_guard hold(r.lock);
  std::uint64_t oldest = 0;
  for (const processor_state *p : r.slots) {
    if (p == nullptr || p == &self)
      continue;
    const std::uint64_t mark = p->reading.load(std::memory_order_seq_cst);
    if (mark != 0 && (oldest == 0 || mark < oldest))
      oldest = mark;
  }
  return oldest;
}

bool other_processors(const processor_state &self) {
  registry_state &r = registry();
  const std::lock_guard hold(r.lock);
  for (const processor_state *p : r.slots)
    if (p != nullptr && p != &self)
      return true;
  return false;
}

void reset_counts() {
  registry_state &r = registry();
  const std::lock_guard hold(r.lock);
  r.kmallocs_at_boot = r.gone.allocations;
  for (std::uint64_t &c : r.gone.calls)
    c = 0;
  for (processor_state *p : r.slots) {
    if (p == nullptr)
      continue;
    r.kmallocs_at_boot += p->kmallocs.load(std::memory_order_relaxed);
    for (own_count &c : p->calls)
      c.store(0, std::memory_order_relaxed);
  }
}

void adopt_boot_thread() {
  if (running_processor.number == no_processor)
    register_processor(running_processor);
}

} // namespace kernel

namespace kernel {

processor::processor() {
  kernel::processor_state &p = kernel::running_processor;
  if (p.number != kernel::no_processor)
    kernel::panic("thread is processor %u already", p.number);
  kernel::register_processor(p);
}

// A processor ends as it began: in process context, bottom halves enabled,
// no lock held. Its cached slots go back to the slab and its counts stay
// in the sums.
processor::~processor() {
  kernel::processor_state &p = kernel::running_processor;
  if (p.context != 0)
    kernel::panic("processor %u ends in bottom-half context, with bottom halves disabled or a "
                  "lock held",
                  p.number);
  kernel::drain_cache(p);
  kernel::registry_state &r = kernel::registry();
  const std::lock_guard hold(r.lock);
  kernel::add_counts(r.gone, p);
  r.slots[p.number] = nullptr;
  p.kmallocs.store(0, std::memory_order_relaxed);
  p.live_objects.store(0, std::memory_order_relaxed);
  p.live_bytes.store(0, std::memory_order_relaxed);
  for (kernel::own_count &c : p.calls)
    c.store(0, std::memory_order_relaxed);
  p.number = kernel::no_processor;
  p.mark = 0;
}

unsigned int processor::number() const {
  return kernel::running_processor.number;
}

unsigned int this_processor() {
  return kernel::running_processor.number;
}

} // namespace kernel
