// The test bed shared by the module's tests: a fixture that boots a fresh
// kernel and loads the module for every case, and checks afterwards that
// unloading leaves nothing behind; plus small helpers to build rule data,
// control datagrams and packets and to read lists and notifications.
#pragma once

#include "kernel/host.hpp"
#include "lists/veskorin.hpp"
#include "notify/lock.hpp"
#include "notify/record.hpp"
#include "xt/match.hpp"
#include "xt/target.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testbed {

// 10.0.0.n in host order: the small axis that tests draw ranges on.
[[nodiscard]] constexpr u32 addr(u32 a, u32 b, u32 c, u32 d) {
  return a << 24 | b << 16 | c << 8 | d;
}
[[nodiscard]] constexpr u32 ten(u32 n) {
  return addr(10, 0, 0, n);
}

// A record as a listener reads it: addresses converted to host order.
struct record {
  u32 op, id, low, high, expiry;
  bool operator==(const record &) const = default;
};
std::ostream &operator<<(std::ostream &out, const record &r);

[[nodiscard]] std::vector<record> decode(const std::vector<std::uint8_t> &datagram);
// A control datagram of records (addresses in host order).
[[nodiscard]] std::vector<std::uint8_t> datagram_of(const std::vector<record> &records);

// An entry as the tests look at it.
struct entry_view {
  u32 low, high, dynamic, expires;
  bool queued; // linked into usedentries
  bool operator==(const entry_view &) const = default;
};
std::ostream &operator<<(std::ostream &out, const entry_view &e);

// The registered list `id`, or none.
[[nodiscard]] veskorin *find_list(u32 id);
// The list's entries in tree order.
[[nodiscard]] std::vector<entry_view> entries(u32 id);
// usedentries from head to tail, as (list id, low).
[[nodiscard]] std::vector<std::pair<u32, u32>> queue();
// Ids of the registered lists, newest first.
[[nodiscard]] std::vector<u32> list_ids();

// Boots a fresh kernel and loads the module for each case; afterwards
// flushes the filter, unloads, and expects that nothing is left: no
// allocation, no timer, no registration, the lock free.
class module_test : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A socket of a process holding CAP_NET_ADMIN, joined to group 1.
  [[nodiscard]] std::unique_ptr<kernel::user_socket> listener();
  // Sends one control datagram from a process holding CAP_NET_ADMIN.
  void control(const std::vector<record> &records);
  void control_bytes(const std::vector<std::uint8_t> &bytes, kernel_cap_t caps);

  // Appends a rule to INPUT; returns the filter's result.
  [[nodiscard]] int add_match_rule(u32 src_id, u32 dst_id, u32 flags = 0,
                                   const std::string &verdict = "ACCEPT");
  [[nodiscard]] int add_target_rule(u32 id, u32 dir, u32 timeout,
                                    const std::string &chain = kernel::input_chain);
  // Runs a packet from src to dst (host order) through INPUT.
  unsigned int send_packet(u32 src, u32 dst, unsigned int misalign = 0,
                           const std::string &chain = kernel::input_chain);

  // Every datagram received so far on `sock`.
  [[nodiscard]] static std::vector<std::vector<record>> received(kernel::user_socket &sock);

  bool loaded_ = false;
};

} // namespace testbed
