#include "tests/fixture.hpp"

#include "lists/expiry.hpp"
#include "module/load.hpp"

#include <cstring>
#include <ostream>

namespace testbed {

std::ostream &operator<<(std::ostream &out, const record &r) {
  return out << "{op " << r.op << ", id " << r.id << ", " << std::hex << r.low << "-" << r.high
             << std::dec << ", expiry " << r.expiry << "}";
}

std::ostream &operator<<(std::ostream &out, const entry_view &e) {
  return out << "{" << std::hex << e.low << "-" << e.high << std::dec
             << (e.dynamic ? " dynamic" : " static") << " expires " << e.expires
             << (e.queued ? " queued" : "") << "}";
}

// Only the addresses are in network byte order; op, id and expiry are copied as they are. A tail
// shorter than one message is dropped silently, so a test that cares must check the datagram's
// size.
std::vector<record> decode(const std::vector<std::uint8_t> &datagram) {
  std::vector<record> out;
  for (std::size_t at = 0; at + sizeof(veskorin_msg) <= datagram.size();
       at += sizeof(veskorin_msg)) {
    veskorin_msg msg;
    std::memcpy(&msg, datagram.data() + at, sizeof(msg));
    out.push_back({msg.op, msg.id, ntohl(msg.low), ntohl(msg.high), msg.expiry});
  }
  return out;
}

std::vector<std::uint8_t> datagram_of(const std::vector<record> &records) {
  std::vector<std::uint8_t> out(records.size() * sizeof(veskorin_msg));
  for (std::size_t i = 0; i < records.size(); i++) {
    const record &r = records[i];
    const veskorin_msg msg{r.op, r.id, htonl(r.low), htonl(r.high), r.expiry};
    std::memcpy(out.data() + i * sizeof(msg), &msg, sizeof(msg));
  }
  return out;
}

// The list is a ring whose head is no element, so the walk ends on coming back to `veskorins`. The
// pointer comes without a reference and dangles once the list is freed.
veskorin *find_list(u32 id) {
  for (list_head *pos = veskorins.next; pos != &veskorins; pos = pos->next) {
    veskorin *list = list_entry(pos, veskorin, link);
    if (list->id == id)
      return list;
  }
  return nullptr;
}

std::vector<entry_view> entries(u32 id) {
  std::vector<entry_view> out;
  veskorin *list = find_list(id);
  if (!list)
    return out;
  for (interval *node = interval_first(&list->root); node; node = interval_next(node)) {
    const veskorin_entry *e = veskorin_entry_of(node);
    out.push_back({node->low, node->high, e->dynamic, e->expires, !list_empty(&e->used)});
  }
  return out;
}

std::vector<std::pair<u32, u32>> queue() {
  std::vector<std::pair<u32, u32>> out;
  for (list_head *pos = usedentries.next; pos != &usedentries; pos = pos->next) {
    const veskorin_entry *e = list_entry(pos, veskorin_entry, used);
    out.emplace_back(e->list->id, e->node.low);
  }
  return out;
}

std::vector<u32> list_ids() {
  std::vector<u32> out;
  for (list_head *pos = veskorins.next; pos != &veskorins; pos = pos->next)
    out.push_back(list_entry(pos, veskorin, link)->id);
  return out;
}

void module_test::SetUp() {
  kernel::boot();
  ASSERT_EQ(kernel::load(&__this_module), 0);
  loaded_ = true;
}

void module_test::TearDown() {
  kernel::clear_faults();
  EXPECT_FALSE(kernel::locked(&veskorin_lock));
  if (loaded_) {
    EXPECT_EQ(kernel::flush(kernel::filter_table), 0);
    EXPECT_EQ(kernel::unload(&__this_module), 0);
  }
  EXPECT_EQ(kernel::leftovers(), "");
}

std::unique_ptr<kernel::user_socket> module_test::listener() {
  auto sock = std::make_unique<kernel::user_socket>(VESKORIN_NETLINK, 1u << CAP_NET_ADMIN);
  EXPECT_EQ(sock->bind_groups(1u << (VESKORIN_GROUP - 1)), 0);
  return sock;
}

void module_test::control(const std::vector<record> &records) {
  control_bytes(datagram_of(records), 1u << CAP_NET_ADMIN);
}

void module_test::control_bytes(const std::vector<std::uint8_t> &bytes, kernel_cap_t caps) {
  kernel::user_socket sender(VESKORIN_NETLINK, caps);
  EXPECT_EQ(sender.send(bytes), static_cast<int>(bytes.size()));
}

int module_test::add_match_rule(u32 src_id, u32 dst_id, u32 flags, const std::string &verdict) {
  veskorin_match_info info{src_id, dst_id, flags, 0, 0};
  kernel::rule_extension match{"veskorin", std::vector<std::uint8_t>(sizeof(info))};
  std::memcpy(match.data.data(), &info, sizeof(info));
  kernel::rule_spec rule;
  rule.matches.push_back(std::move(match));
  rule.verdict = verdict;
  return kernel::append_rule(kernel::filter_table, kernel::input_chain, rule);
}

int module_test::add_target_rule(u32 id, u32 dir, u32 timeout, const std::string &chain) {
  veskorin_target_info info{id, dir, timeout, 0};
  kernel::rule_extension target{"VESKORIN", std::vector<std::uint8_t>(sizeof(info))};
  std::memcpy(target.data.data(), &info, sizeof(info));
  kernel::rule_spec rule;
  rule.target = std::move(target);
  return kernel::append_rule(kernel::filter_table, chain, rule);
}

unsigned int module_test::send_packet(u32 src, u32 dst, unsigned int misalign,
                                      const std::string &chain) {
  const std::vector<std::uint8_t> bytes = kernel::ipv4_packet(src, dst);
  kernel::packet pkt(bytes, misalign);
  return kernel::filter_packet(kernel::find_chain(kernel::filter_table, chain), pkt.skb());
}

std::vector<std::vector<record>> module_test::received(kernel::user_socket &sock) {
  std::vector<std::vector<record>> out;
  while (auto d = sock.recv())
    out.push_back(decode(d->data));
  return out;
}

} // namespace testbed
