// control/<structure>: datagrams of 51 ADD records of new ranges sent to
// the module's netlink socket, into a list of 1e5 entries; records per
// second. The peer reads the same records and inserts them into a
// std::set of 1e5 ranges.
#include "bench/region_memory.hpp"
#include "bench/support.hpp"

#include "notify/record.hpp"

#include <cstring>
#include <set>

namespace bench {
namespace {

constexpr std::size_t existing = 100000;
constexpr std::size_t records_per_datagram = 51;
// 196 datagrams of 51 records make 9,996 new ranges a round, about a tenth of what the list
// already holds.
constexpr std::size_t datagrams = 196;
constexpr u32 control_list = 500;

// The datagram adds[i] encodes new_ranges[51 * i] to new_ranges[51 * i + 50], so new_ranges serves
// to check and undo what the datagrams add.
struct control_data {
  std::vector<range> existing_ranges;
  std::vector<range> new_ranges;
  std::vector<std::vector<std::uint8_t>> adds; // the datagrams
  veskorin *list = nullptr;
};

// Packs the records back to back with no framing between them, which is what lets control_set step
// through the bytes by sizeof(veskorin_msg). `r` must point to at least `count` ranges.
std::vector<std::uint8_t> datagram(const range *r, std::size_t count) {
  std::vector<std::uint8_t> bytes(count * sizeof(veskorin_msg));
  for (std::size_t i = 0; i < count; ++i) {
    const veskorin_msg msg =
        veskorin_msg_build(VESKORIN_OP_ADD, control_list, r[i].low, r[i].high, 0);
    std::memcpy(bytes.data() + i * sizeof msg, &msg, sizeof msg);
  }
  return bytes;
}

// Built on the first call and never freed. Both benchmarks and check_control share it, so whoever
// adds the new ranges to the list must take them out again.
control_data &data() {
  static control_data *d = [] {
    auto *c = new control_data;
    // One draw supplies both parts, so the new ranges are disjoint from the existing ones as well
    // as from each other.
    std::vector<range> all = disjoint_ranges(existing + datagrams * records_per_datagram, 0xc0de);
    c->existing_ranges.assign(all.begin(), all.begin() + existing);
    c->new_ranges.assign(all.begin() + existing, all.end());
    for (std::size_t i = 0; i < datagrams; ++i)
      c->adds.push_back(datagram(&c->new_ranges[i * records_per_datagram], records_per_datagram));
    c->list = new_list(control_list);
    fill(c->list, c->existing_ranges);
    return c;
  }();
  return *d;
}

// The expected count is one more than the entries: 1 + 100000 + 9996 = 109996. The exact lookups
// then show that the entries are the ranges sent.
verdict added(const control_data &c) {
  locked hold;
  if (c.list->refcnt != 1 + existing + c.new_ranges.size())
    return {"control: the list does not count every added range"};
  for (const range &r : c.new_ranges) {
    const interval *node = veskorin_lookup_exact(c.list, r.low, r.high);
    if (!node || veskorin_entry_of(const_cast<interval *>(node))->dynamic)
      return {"control: an added range is not a static entry"};
  }
  return {};
}

// Skips ranges that are not found, so it also clears up after a round in which some adds failed.
void remove_added(control_data &c) {
  locked hold;
  for (const range &r : c.new_ranges)
    if (interval *node = veskorin_lookup_exact(c.list, r.low, r.high))
      veskorin_remove(veskorin_entry_of(node));
}

void send_all(kernel::user_socket &sock, const control_data &c) {
  for (const auto &d : c.adds)
    (void)sock.send(d);
}

void control_veskorin(benchmark::State &state) {
  control_data &c = data();
  kernel::user_socket sock(VESKORIN_NETLINK, 1u << CAP_NET_ADMIN);
  for (auto _ : state) {
    send_all(sock, c);
    state.PauseTiming();
    const verdict v = added(c);
    remove_added(c);
    state.ResumeTiming();
    if (failed(state, v))
      break;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(c.new_ranges.size()));
}

void control_set(benchmark::State &state) {
  control_data &c = data();
  // Filled before the loop, so the 100000 initial inserts are not timed.
  region_set<std::pair<u32, u32>> s; // on the module's kind of pages
  for (const range &r : c.existing_ranges)
    s.emplace(r.low, r.high);
  for (auto _ : state) {
    for (const auto &d : c.adds) {
      // The bound stops before a trailing partial record, so veskorin_msg_read gets a full one.
      for (std::size_t at = 0; at + sizeof(veskorin_msg) <= d.size(); at += sizeof(veskorin_msg)) {
        const veskorin_control rec = veskorin_msg_read(d.data() + at);
        if (rec.op == VESKORIN_OP_ADD)
          s.emplace(rec.low, rec.high);
      }
    }
    state.PauseTiming();
    // Taken before the erase. The set ignores duplicates, so a range already present would leave
    // the size short.
    const bool ok = s.size() == existing + c.new_ranges.size();
    for (const range &r : c.new_ranges)
      s.erase({r.low, r.high});
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("control: std::set did not take every range");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(c.new_ranges.size()));
}

} // namespace

void register_control_benchmarks() {
  benchmark::RegisterBenchmark("control/veskorin", control_veskorin);
  benchmark::RegisterBenchmark("control/std_set", control_set);
}

verdict check_control() {
  control_data &c = data();
  kernel::user_socket sock(VESKORIN_NETLINK, 1u << CAP_NET_ADMIN);
  send_all(sock, c);
  const verdict v = added(c);
  remove_added(c);
  return v;
}

} // namespace bench
