// Internals shared by the pieces of the user-space kernel. Hosts use
// kernel/host.hpp; the module uses module/kernel.hpp; nothing else
// includes this header.
#pragma once

#include "kernel/host.hpp"

#include <cstddef>
#include <string>

namespace standin {

// Stops the program as the kernel's BUG() or panic would: prints
// "kernel BUG: <message>" to stderr and aborts.
[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Counts one call of the service and tells whether an armed failure makes it
// fail. `size` is the size asked for (0 where none applies).
[[nodiscard]] bool should_fail(host::service s, std::size_t size = 0);

// Allocates as kmalloc does and counts the object as live memory, but as a
// call of no service: for the stand-in's own objects (socket buffers), which
// hosts see in memory() and leftovers yet which no kmalloc failure hits.
// None only when the host itself ran out of memory. kfree frees it.
[[nodiscard]] void *allocate(std::size_t size);

// Context: the host runs in process context; packets and timers in bottom-
// half context between these two calls (they nest).
void enter_bottom_half();
void leave_bottom_half();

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

} // namespace standin
