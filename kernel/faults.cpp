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
#include "kernel/standin.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

struct armed_faults {
  std::uint64_t calls = 0;        // calls since boot, failed ones included
  std::uint64_t next_until = 0;   // calls numbered up to this one fail
  std::vector<std::uint64_t> nth; // absolute numbers of calls that fail
  std::vector<std::size_t> sizes; // sizes for which every call fails
};

constexpr std::size_t service_count =
    static_cast<std::size_t>(host::service::netlink_kernel_create) + 1;

inline std::array<armed_faults, service_count> &faults() {
  static auto *const state = new std::array<armed_faults, service_count>{};
  return *state;
}

armed_faults &of(host::service s) {
  auto index = static_cast<std::size_t>(s);
  if (index >= service_count)
    standin::panic("unknown failing service %zu", index);
  return faults()[index];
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

namespace standin {

bool should_fail(host::service s, std::size_t size) {
  armed_faults &f = of(s);
  std::uint64_t number = ++f.calls;
  if (number <= f.next_until)
    return true;
  if (!f.nth.empty() && take_nth(f, number))
    return true;
  return std::find(f.sizes.begin(), f.sizes.end(), size) != f.sizes.end();
}

void reset_faults() {
  for (armed_faults &f : faults())
    f = armed_faults{};
}

} // namespace standin

namespace host {

void fail_next(service s, unsigned int count) {
  armed_faults &f = of(s);
  f.next_until = f.calls + count;
}

void fail_nth(service s, unsigned int n) {
  // No call has number 0: fail_nth(s, 0) arms nothing.
  if (n == 0)
    return;
  armed_faults &f = of(s);
  f.nth.push_back(f.calls + n);
}

void fail_size(service s, std::size_t size) {
  of(s).sizes.push_back(size);
}

void clear_faults() {
  for (armed_faults &f : faults()) {
    f.next_until = 0;
    f.nth.clear();
    f.sizes.clear();
  }
}

std::uint64_t calls(service s) {
  return of(s).calls;
}

} // namespace host
