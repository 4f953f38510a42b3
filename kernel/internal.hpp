// Internals shared by the pieces of the user-space kernel. Hosts use
// kernel/host.hpp; the module uses boundary/kernel.hpp; nothing else
// includes this header.
//
// Each piece keeps its module-wide state in one object behind one accessor,
// a function-local static made on first use and never destroyed:
//
//   inline timer_state &timers() {
//     static auto *const state = new timer_state{};
//     return *state;
//   }
//
// It holds every kind of state alike (maps and queues have no constant
// initialisation, so a constinit object could not hold them), it is ready
// whichever piece asks first, even while other static objects are being
// made, and it outlives every static object destroyed at exit, which user
// sockets and packets of a host may be. Declared inline, the accessor
// becomes the test of its guard at each use: a load and a branch, as cheap
// as a pointer made on first use, so the per-packet path costs the same
// number of instructions either way.
#pragma once

#include "kernel/host.hpp"
#include "kernel/processor.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Whether the slab poisons freed slots and checks the poison when a slot is
// handed out again. On by default, so that every test build catches a write
// after free; the release build turns it off with -DVESKORIN_POISON=0, as a
// kernel's allocator has no such check either.
#ifndef VESKORIN_POISON
#define VESKORIN_POISON 1
#endif

namespace kernel {

inline constexpr bool poisoning = VESKORIN_POISON != 0;

// Offsets of the fields of an IPv4 header that the stand-in reads or writes.
inline constexpr std::size_t IPV4_VERSION_IHL = 0; // version, high nibble; header words, low
inline constexpr std::size_t IPV4_TOT_LEN = 2;
inline constexpr std::size_t IPV4_FRAG_OFF = 6;
inline constexpr std::size_t IPV4_TTL = 8;
inline constexpr std::size_t IPV4_PROTOCOL = 9;
inline constexpr std::size_t IPV4_CHECK = 10;
inline constexpr std::size_t IPV4_SADDR = 12;
inline constexpr std::size_t IPV4_DADDR = 16;

// Stops the program as the kernel's BUG() or panic would: prints
// "kernel BUG: <message>" to stderr and aborts.
[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// One bit per service (kernel::service) for which a failure is armed.
extern constinit std::atomic<std::uint32_t> armed_services;
// The armed path of should_fail (kernel/faults.cpp).
[[nodiscard]] bool should_fail_armed(kernel::service s, std::size_t size);

// Counts one call of the service and tells whether an armed failure makes it
// fail. `size` is the size asked for (0 where none applies). While nothing
// is armed for the service, one predictable branch and a count of the
// calling processor.
[[nodiscard]] inline bool should_fail(processor_state &p, kernel::service s, std::size_t size = 0) {
  const auto index = static_cast<unsigned int>(s);
  if ((armed_services.load(std::memory_order_relaxed) & (1u << index)) == 0) [[likely]] {
    bump(p.calls[index]);
    return false;
  }
  return should_fail_armed(s, size);
}
[[nodiscard]] inline bool should_fail(kernel::service s, std::size_t size = 0) {
  return should_fail(current(), s, size);
}

// Allocates as kmalloc does and counts the object as live memory, but as a
// call of no service: for the stand-in's own objects (socket buffers), which
// hosts see in memory() and leftovers yet which no kmalloc failure hits.
// None only when the host itself ran out of memory. kfree frees it.
[[nodiscard]] void *allocate(std::size_t size);

// The calling processor enters and leaves bottom-half context
// (processor.hpp).
inline void enter_bottom_half() {
  enter_bottom_half(current());
}
inline void leave_bottom_half() {
  leave_bottom_half(current());
}

// Module references, held by rules that use a module's extensions and by
// open user sockets of a protocol whose kernel socket the module created.
void module_get(module *mod);
void module_put(module *mod);

// Each piece resets its state at boot and says what is left behind ("" when
// nothing; otherwise lines ending in a newline).
void reset_faults();
void reset_alloc();
[[nodiscard]] std::string alloc_leftovers();
void reset_log(bool echo);
// Counts one completed log line or one datagram queued on a user socket
// (kernel::activity).
void note_activity();
void reset_context();
[[nodiscard]] std::string context_leftovers();
void reset_time(u32 start);
[[nodiscard]] std::string time_leftovers();
void reset_netlink();
[[nodiscard]] std::string netlink_leftovers();
void reset_filter();
[[nodiscard]] std::string filter_leftovers();
void reset_modules();
[[nodiscard]] std::string module_leftovers();

} // namespace kernel
