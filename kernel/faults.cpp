// Armed failures of the kernel services that may fail, and the count of
// calls made to each.
//
// Every failing service asks should_fail() once per call. Three kinds of
// failure can be armed per service and hold at once:
//   next  - the calls numbered from the arming on, up to a count, fail;
//   nth   - one given call after the arming fails (several may be armed);
//   size  - every call for exactly a given size fails (several sizes).
// Calls are numbered per service from boot; arming remembers the number
// reached so far, so "the next call" means the next one after arming.
//
// While nothing is armed for a service, its calls only count on their own
// processor (internal.hpp), behind one bit test. Arming sets the service's
// bit; every call then takes the lock below and is numbered here, until
// the failures armed are spent and the bit is cleared again. Numbers are
// exact whenever no other processor calls the service while one is armed.
#include "kernel/internal.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kernel {

constinit std::atomic<std::uint32_t> armed_services{0};

} // namespace kernel

namespace {

struct armed_faults {
  std::uint64_t slow_calls = 0;   // calls counted here, failed ones included
  std::uint64_t numbered = 0;     // number of the last call while armed
  std::uint64_t next_until = 0;   // calls numbered up to this one fail
  std::vector<std::uint64_t> nth; // absolute numbers of calls that fail
  std::vector<std::size_t> sizes; // sizes for which every call fails
};

constexpr std::size_t service_count = kernel::counted_services;
static_assert(static_cast<std::size_t>(kernel::service::netlink_kernel_create) + 1 ==
              service_count);

struct fault_state {
  std::mutex lock;
  std::array<armed_faults, service_count> of;
};

inline fault_state &faults() {
  static auto *const state = new fault_state{};
  return *state;
}

std::size_t index_of(kernel::service s) {
  auto index = static_cast<std::size_t>(s);
  if (index >= service_count)
    kernel::panic("unknown failing service %zu", index);
  return index;
}

std::uint64_t total_calls(const armed_faults &f, std::size_t index) {
  return f.slow_calls + kernel::sum_processors().calls[index];
}

bool armed(const armed_faults &f) {
  return f.next_until > f.numbered || !f.nth.empty() || !f.sizes.empty();
}

// Sets or clears the service's bit after its failures changed.
void update_bit(const armed_faults &f, std::size_t index) {
  const std::uint32_t bit = 1u << index;
  if (armed(f))
    kernel::armed_services.fetch_or(bit, std::memory_order_relaxed);
  else
    kernel::armed_services.fetch_and(~bit, std::memory_order_relaxed);
}

// The armed faults of a service about to be armed: numbering starts from
// the calls made so far.
armed_faults &arming(std::size_t index) {
  armed_faults &f = faults().of[index];
  if (!armed(f))
    f.numbered = total_calls(f, index);
  return f;
}

// Takes `number` out of the armed nth calls; true when it was armed.
bool take_nth(armed_faults &f, std::uint64_t number) {
  auto it = std::find(f.nth.begin(), f.nth.end(), number);
  if (it == f.nth.end())
    return false;
  f.nth.erase(it);
  return true;
}

} // namespace

namespace kernel {

bool should_fail_armed(kernel::service s, std::size_t size) {
  const std::size_t index = index_of(s);
  fault_state &state = faults();
  const std::lock_guard hold(state.lock);
  armed_faults &f = state.of[index];
  ++f.slow_calls;
  if (!armed(f))
    return false; // disarmed since the bit was read
  const std::uint64_t number = ++f.numbered;
  bool fail = number <= f.next_until || (!f.nth.empty() && take_nth(f, number)) ||
              std::find(f.sizes.begin(), f.sizes.end(), size) != f.sizes.end();
  update_bit(f, index);
  return fail;
}

void reset_faults() {
  fault_state &state = faults();
  const std::lock_guard hold(state.lock);
  for (armed_faults &f : state.of)
    f = armed_faults{};
  armed_services.store(0, std::memory_order_relaxed);
}

} // namespace kernel

namespace kernel {

void fail_next(service s, unsigned int count) {
  const std::size_t index = index_of(s);
  const std::lock_guard hold(faults().lock);
  armed_faults &f = arming(index);
  f.next_until = f.numbered + count;
  update_bit(f, index);
}

void fail_nth(service s, unsigned int n) {
  const std::size_t index = index_of(s);
  // No call has number 0: fail_nth(s, 0) arms nothing.
  if (n == 0)
    return;
  const std::lock_guard hold(faults().lock);
  armed_faults &f = arming(index);
  f.nth.push_back(f.numbered + n);
  update_bit(f, index);
}

void fail_size(service s, std::size_t size) {
  const std::size_t index = index_of(s);
  const std::lock_guard hold(faults().lock);
  armed_faults &f = arming(index);
  f.sizes.push_back(size);
  update_bit(f, index);
}

void clear_faults() {
  const std::lock_guard hold(faults().lock);
  for (std::size_t index = 0; index < service_count; ++index) {
    armed_faults &f = faults().of[index];
    f.next_until = 0;
    f.nth.clear();
    f.sizes.clear();
    update_bit(f, index);
  }
}

std::uint64_t calls(service s) {
  const std::size_t index = index_of(s);
  const std::lock_guard hold(faults().lock);
  return total_calls(faults().of[index], index);
}

} // namespace kernel
