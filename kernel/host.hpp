// The hosting interface of the user-space kernel: what tests, tools and
// benchmarks use to run the module as the kernel would. It boots a fresh
// kernel, loads and unloads modules, moves time on, opens netlink sockets,
// installs rules and pushes packets, reads the log, injects failures, and
// tells what is left behind.
//
// Everything runs on the calling thread, which must be a processor of the
// kernel: the thread that boots becomes one, and any other thread that
// runs module code makes a kernel::processor first. A host calls into the
// stand-in in process context; packets and timers run in bottom-half
// context inside the calls that deliver them (filter_packet, advance).
// Several processors may run packets, control datagrams and rule changes
// at once; one at a time moves time on, and runs every timer. Booting,
// loading and unloading, and reading counts and leftovers exactly, want
// the other processors idle.
#pragma once

#include "boundary/kernel.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kernel::packet_filter {
struct chain;
} // namespace kernel::packet_filter

namespace kernel {

// The error numbers that hosting calls return, negated. They are the
// stand-in's own and the same on every build machine, whereas the C
// library's values differ between platforms.
namespace error {
inline constexpr int perm = 1;
inline constexpr int noent = 2;
inline constexpr int srch = 3;
inline constexpr int nomem = 12;
inline constexpr int busy = 16;
inline constexpr int exist = 17;
inline constexpr int inval = 22;
inline constexpr int loop = 40;
inline constexpr int nobufs = 105;
inline constexpr int connrefused = 111;
} // namespace error

// ---------------------------------------------------------------- boot
// Five minutes before the tick counter wraps: every run longer than that
// crosses the wrap.
inline constexpr u32 default_start_jiffies = 0u - 300u * HZ;

struct boot_options {
  u32 start_jiffies = default_start_jiffies;
  bool echo_log = false; // also write each log line to stderr
};

// The table that every boot makes and its built-in chains, in hook order.
// These are the only spellings of these names in the project.
inline constexpr const char *filter_table = "filter";
inline constexpr const char *input_chain = "INPUT";
inline constexpr const char *forward_chain = "FORWARD";
inline constexpr const char *output_chain = "OUTPUT";
inline constexpr const char *builtin_chains[] = {input_chain, forward_chain, output_chain};

// Starts a fresh kernel: time at its start value, no timers, no log lines,
// no faults armed, no sockets, an empty filter table "filter" with the
// chains INPUT, FORWARD and OUTPUT (policy ACCEPT). Live allocations of an
// earlier boot are not forgotten: leftovers() still reports them.
void boot(const boot_options &options = {});

// What a correct host leaves behind after unloading every module: "" when
// nothing is, otherwise one line per kind of leftover (live allocations,
// pending timers, a held lock, bottom halves still disabled, registered
// extensions, kernel sockets, open user sockets, installed rules).
[[nodiscard]] std::string leftovers();

// ---------------------------------------------------------------- modules
// Runs the module's init and returns its result; on 0 the module is loaded.
[[nodiscard]] int load(module *mod);
// -EBUSY (-16) while a rule or an open user socket uses the module,
// otherwise runs its exit and returns 0.
[[nodiscard]] int unload(module *mod);
[[nodiscard]] bool loaded(const module *mod);

// ---------------------------------------------------------------- time
void set_jiffies(u32 now);
// Moves time on by `ticks`, jumping from one due timer to the next: time
// stops at each tick at which a timer is due, every timer due by then runs,
// in expiry order, in bottom-half context, and ticks at which none is due
// are skipped.
void advance(u32 ticks);
// Advances to `when` (taken as at most 2^31 - 1 ticks ahead).
void advance_to(u32 when);
// Expiry of the earliest pending timer, if any.
[[nodiscard]] std::optional<u32> next_timer();
[[nodiscard]] std::size_t pending_timers();

// ---------------------------------------------------------------- failures
// Services whose calls can be made to fail.
enum class service {
  kmalloc,
  alloc_skb,
  xt_register_match,
  xt_register_target,
  netlink_kernel_create,
};

// Arms a failure. Calls are counted per service from the moment of arming.
void fail_next(service s, unsigned int count); // the next `count` calls fail
void fail_nth(service s, unsigned int n);      // call number n (1 = the next) fails
void fail_size(service s, std::size_t size);   // every call for exactly `size` bytes fails
void clear_faults();
// Calls made to a service since boot, failed ones included.
[[nodiscard]] std::uint64_t calls(service s);

// ---------------------------------------------------------------- memory
struct memory_stats {
  std::size_t live_objects;
  std::size_t live_bytes;     // as asked for
  std::size_t reserved_bytes; // as the size classes hold them, overhead included
  std::uint64_t allocations;  // successful kmalloc calls since boot
};
[[nodiscard]] memory_stats memory();

// ---------------------------------------------------------------- log
[[nodiscard]] const std::vector<std::string> &log(); // each line as printed, newline included
// Log lines completed and datagrams queued on user sockets since the
// process started, in a processor word (lock-free on every build machine),
// which wraps only after 2^32 of them on a 32-bit machine. While it stays
// the same, no log line and no datagram came, so a host that has read both
// need not look again.
[[nodiscard]] std::size_t activity();
void clear_log();
void echo_log(bool on);

// ---------------------------------------------------------------- processors
// Makes the calling thread a processor for the object's lifetime, with the
// lowest free number (the thread that booted first is 0). It must end as
// it began: in process context, bottom halves enabled, no lock held.
class processor {
public:
  processor();
  ~processor();
  processor(const processor &) = delete;
  processor &operator=(const processor &) = delete;
  [[nodiscard]] unsigned int number() const;
};
// The calling thread's processor number; ~0u where it is none.
[[nodiscard]] unsigned int this_processor();

// ---------------------------------------------------------------- context
// Runs the enclosing scope in bottom-half context, as packet processing does.
class bottom_half {
public:
  bottom_half();
  ~bottom_half();
  bottom_half(const bottom_half &) = delete;
  bottom_half &operator=(const bottom_half &) = delete;
};
[[nodiscard]] bool in_bottom_half();
[[nodiscard]] bool locked(const spinlock_t *lock);

// ---------------------------------------------------------------- packets
// An IPv4 packet in a socket buffer whose network header starts `misalign`
// bytes past a 4-byte boundary (0 to 3).
class packet {
public:
  // An empty buffer, for assign() to fill.
  packet() = default;
  explicit packet(std::span<const std::uint8_t> ipv4, unsigned int misalign = 0);
  ~packet();
  packet(const packet &) = delete;
  packet &operator=(const packet &) = delete;
  // Holds these bytes instead, as a buffer built for them would, in the
  // room the buffer already has where they fit: a host that runs one packet
  // after another refills one buffer rather than allocating each.
  void assign(std::span<const std::uint8_t> ipv4, unsigned int misalign = 0);
  [[nodiscard]] sk_buff *skb() { return &skb_; }

private:
  std::vector<std::uint8_t> storage_;
  sk_buff skb_{};
};

// A minimal IPv4 header (20 bytes, version 4, IHL 5) with these addresses
// (host order) and protocol, followed by `payload` zero bytes.
[[nodiscard]] std::vector<std::uint8_t> ipv4_packet(u32 src, u32 dst, u8 protocol = 17,
                                                    std::size_t payload = 0);

// ---------------------------------------------------------------- netlink
struct datagram {
  std::vector<std::uint8_t> data;
  u32 src_pid;    // sender's port: 0 for the kernel
  u32 src_groups; // group mask the datagram was sent to, as a receiver sees it
};

// A user process's netlink socket. Closing it (destruction) releases what it
// holds. While open on a protocol that a module's kernel socket serves, it
// holds that module.
class user_socket {
public:
  // Opens a socket of `protocol` for a process with capabilities `caps`
  // (bit n for capability n) and gives it the next free port.
  user_socket(int protocol, kernel_cap_t caps);
  ~user_socket();
  user_socket(const user_socket &) = delete;
  user_socket &operator=(const user_socket &) = delete;

  // Joins the groups in `mask`; -EPERM (-1) without CAP_NET_ADMIN, else 0.
  [[nodiscard]] int bind_groups(u32 mask);
  // Sends one datagram to the kernel (port 0). Runs the kernel socket's
  // input before returning. Returns the bytes sent, or -ECONNREFUSED (-111)
  // when no kernel socket serves the protocol.
  int send(std::span<const std::uint8_t> data);
  // The oldest received datagram, if any.
  [[nodiscard]] std::optional<datagram> recv();
  [[nodiscard]] std::size_t queued() const;
  // Datagrams dropped because the receive queue was full.
  [[nodiscard]] std::size_t drops() const;
  // Receive queue bound, in datagrams (default 64).
  void set_queue_limit(std::size_t datagrams);
  [[nodiscard]] u32 port() const;

  struct state;

private:
  state *state_;
};

// ---------------------------------------------------------------- packet filter
// The IPv4 part of a rule: addresses and masks in host order; protocol 0 is
// any protocol.
struct ipv4_part {
  u32 src = 0, src_mask = 0;
  u32 dst = 0, dst_mask = 0;
  u8 protocol = 0;
  bool invert_src = false, invert_dst = false, invert_protocol = false;
};

// The interface a rule asks for: a name of at most 15 characters, matched
// whole, or its first characters when it ends in '+' ("eth+"); "" for any.
struct interface_part {
  std::string name;
  bool invert = false;
};

// Ports, both ends included, in host order.
struct port_range {
  u16 low = 0, high = 0xffff;
};

// The ports of a multiport match, at most 15 (a range counts twice).
inline constexpr std::size_t max_multiport = 15;
enum class port_side : u8 { none, source, destination, either };
struct multiport_part {
  port_side side = port_side::none; // none: no multiport match
  std::vector<port_range> ports;
  bool invert = false;
};

// What a rule asks of the transport header of a TCP, UDP or ICMP packet
// (the rule's protocol, not inverted, says which), and of the interfaces.
// A fragment that is not the first has no transport header and matches
// none of the header's tests; one whose header is cut short is dropped.
struct transport_part {
  // The match of the rule's protocol (-m tcp, -m udp or -m icmp, given or
  // brought in by one of its options), which reads that header.
  bool header = false;
  std::optional<port_range> sport, dport;
  bool invert_sport = false, invert_dport = false;
  multiport_part multiport;
  // TCP: the flags under `flags_mask` equal `flags`.
  std::optional<std::pair<u8, u8>> tcp_flags; // mask, compare
  bool invert_tcp_flags = false;
  // ICMP: the type, with codes from low to high; type 255 is any type.
  struct icmp_type {
    u8 type = 255, code_low = 0, code_high = 255;
  };
  std::optional<icmp_type> icmp;
  bool invert_icmp = false;
  interface_part in, out;
};

struct rule_extension {
  std::string name;
  std::vector<std::uint8_t> data; // exactly the registration's size
};

// A rule. `verdict` is "ACCEPT", "DROP", "RETURN", the name of a user chain
// to jump to, or "" for none (the traversal goes on); when `target` is set,
// its name is looked up among the registered targets instead.
struct rule_spec {
  ipv4_part ip;
  std::vector<rule_extension> matches;
  std::optional<rule_extension> target;
  std::string verdict;
  transport_part transport;
};

struct counters {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
};

// Chains. A user chain's policy is RETURN. Results are 0 or a negative
// error number: -ENOENT (-2) unknown chain, table or extension, -EEXIST
// (-17) chain exists, -EINVAL (-22) wrong data size or a refused check,
// -ELOOP (-40) a jump that would make a loop.
[[nodiscard]] int new_chain(const std::string &table, const std::string &chain);
// Renames a user chain; the rules that jump to it keep jumping to it.
// -ENOENT no such chain, -EINVAL a built-in chain or a name that a chain
// cannot take, -EEXIST the new name is taken.
[[nodiscard]] int rename_chain(const std::string &table, const std::string &from,
                               const std::string &to);
// Deletes an empty user chain that no rule jumps to. -ENOENT no such chain,
// -EINVAL a built-in chain, -EBUSY (-16) it holds rules or a rule jumps to
// it. Every other chain, its jumps and its handles stay as they were.
[[nodiscard]] int delete_chain(const std::string &table, const std::string &chain);
[[nodiscard]] int set_policy(const std::string &table, const std::string &chain,
                             unsigned int verdict);
// Copies the rule's data into the filter's storage and runs every check in
// order; when one refuses, the destroys of those already accepted run and
// nothing is installed.
[[nodiscard]] int append_rule(const std::string &table, const std::string &chain,
                              const rule_spec &rule);
// Removes rule `index` (0 = first), running its destroys.
[[nodiscard]] int delete_rule(const std::string &table, const std::string &chain,
                              std::size_t index);
// Removes every rule of the chain, or of every chain of the table when
// `chain` is empty.
[[nodiscard]] int flush(const std::string &table, const std::string &chain = "");
[[nodiscard]] std::size_t rule_count(const std::string &table, const std::string &chain);
[[nodiscard]] counters rule_counters(const std::string &table, const std::string &chain,
                                     std::size_t index);
[[nodiscard]] counters policy_counters(const std::string &table, const std::string &chain);
// The filter's own copy of a rule's target data or of match `match` of it.
[[nodiscard]] const void *target_data(const std::string &table, const std::string &chain,
                                      std::size_t index);
[[nodiscard]] const void *match_data(const std::string &table, const std::string &chain,
                                     std::size_t index, std::size_t match);

// The interfaces a packet came in on and leaves by, as its hook gives
// them: "" where it has none.
struct packet_interfaces {
  std::string_view in, out;
};

// A chain resolved once by name, for the packets that run through it. It
// stays valid while its chain exists: across rules appended and deleted
// and chains created, renamed and deleted, but not across the deletion of
// its own chain or the next boot. A default handle refers to no chain.
class chain_handle {
public:
  chain_handle() = default;
  [[nodiscard]] explicit operator bool() const { return chain_ != nullptr; }

private:
  explicit chain_handle(kernel::packet_filter::chain *c) : chain_(c) {}
  friend chain_handle find_chain(const std::string &table, const std::string &chain);
  friend unsigned int filter_packet(chain_handle chain, sk_buff *skb, packet_interfaces interfaces);

  kernel::packet_filter::chain *chain_ = nullptr;
};

// The handle of that chain of that table; a handle to no chain when there
// is none.
[[nodiscard]] chain_handle find_chain(const std::string &table, const std::string &chain);

// Runs a packet through a built-in chain in bottom-half context, as the
// hook of that chain would, and returns the verdict (NF_ACCEPT or NF_DROP).
// A handle to no chain or to a user chain stops the kernel.
unsigned int filter_packet(chain_handle chain, sk_buff *skb, packet_interfaces interfaces = {});

} // namespace kernel
