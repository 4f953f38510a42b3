// The user-space kernel's netlink sockets, packet filter and modules, driven
// through the hosting interface with fake extensions and fake module
// records.
#include "kernel/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A mask with the single bit for CAP_NET_ADMIN set, not the capability's number, so it can be
// handed to a user socket as its whole set of capabilities or joined with other bits.
constexpr kernel_cap_t net_admin = 1u << CAP_NET_ADMIN;
// The netlink protocol number shared by the kernel and user sockets here. The broadcast test also
// uses protocol + 1, to show that a message stays within its own protocol.
constexpr int protocol = 20;

// Hook masks as a check receives them, one bit per hook number. INPUT is hook 1, the number the
// fake target notes as "hook 1", so its mask is 1 << 1 = 2; FORWARD is hook 2, with mask 4.
constexpr unsigned int hook_in = 1u << 1;
constexpr unsigned int hook_forward = 1u << 2;

// What the fake extensions and input handlers saw, in order.
std::vector<std::string> events;

void note(const std::string &what) {
  events.push_back(what);
}

// Each test starts from a freshly booted kernel and must give back all it took: a test whose own
// expectations hold still fails in TearDown if a socket, rule, registration or module is left. The
// events are cleared here, but `inputs` is not, so a test that reads `inputs` clears it first.
class kernel_host : public ::testing::Test {
protected:
  void SetUp() override {
    host::boot();
    events.clear();
  }
  // Runs after the test body has ended, so user sockets that are locals of the body are already
  // closed. Kernel sockets are plain pointers and must be released by the test itself.
  void TearDown() override { EXPECT_EQ(host::leftovers(), ""); }
};

// Builds a message buffer for a broadcast. 64 bytes of room are asked for, so the payload must be
// short; skb_put moves the tail on by the payload's size and returns where the new bytes start.
// The caller passes the buffer on to netlink_broadcast, which consumes it whether or not anyone
// receives it, so no test frees one.
sk_buff *buffer_of(const std::vector<std::uint8_t> &bytes) {
  sk_buff *skb = __alloc_skb(64, GFP_ATOMIC, 0, -1);
  std::memcpy(skb_put(skb, static_cast<unsigned int>(bytes.size())), bytes.data(), bytes.size());
  return skb;
}

// ---------------------------------------------------------------- netlink

struct input_seen {
  // A copy of the payload, since the buffer it came from is freed once the input handler has
  // returned.
  std::vector<std::uint8_t> data;
  u32 pid, dst_group;
  kernel_cap_t caps;
  bool bottom_half;
  // The count of live objects taken inside the handler. Compared with the count before and after a
  // send, it shows that the buffer exists during the call and is gone afterwards.
  std::size_t live_objects;
};
std::vector<input_seen> inputs;

// The input handler given to kernel sockets. It checks nothing itself but takes down what it can
// see of the buffer and its context, so that the test can compare after the send has returned.
void record_input(sk_buff *skb) {
  inputs.push_back({std::vector<std::uint8_t>(skb->data, skb->tail), NETLINK_CB(skb).pid,
                    NETLINK_CB(skb).dst_group, NETLINK_CB(skb).eff_cap, host::in_bottom_half(),
                    host::memory().live_objects});
}

using netlink = kernel_host;

// A protocol has at most one kernel socket. The second create returns null and leaves the first in
// place, which is why exactly one socket is reported as left over.
TEST_F(netlink, protocol_held_by_a_kernel_socket_is_refused) {
  sock *first = netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->sk_socket, nullptr);
  EXPECT_EQ(netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, nullptr), nullptr);
  EXPECT_EQ(host::leftovers(), "1 kernel sockets\n");

  // Releasing the socket frees the protocol, so the null from the next create comes from the
  // injected failure and not from a protocol still in use.
  sock_release(first->sk_socket);
  host::fail_next(host::service::netlink_kernel_create, 1);
  EXPECT_EQ(netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, nullptr), nullptr);
  // The injected failure covered one call only, and the failed create did not keep the protocol,
  // so the same call succeeds now.
  sock *again = netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, nullptr);
  ASSERT_NE(again, nullptr);
  sock_release(again->sk_socket);
}

// Four sockets, of which one can receive: `member` has the right protocol and group, and each of
// the others differs from it in one respect. All hold the capability, so a missing delivery can't
// be put down to a refused bind.
TEST_F(netlink, broadcast_reaches_the_groups_members_only) {
  sock *k = netlink_kernel_create(&init_net, protocol, 0, nullptr, nullptr, nullptr);
  host::user_socket member(protocol, net_admin), other_group(protocol, net_admin),
      not_joined(protocol, net_admin), other_protocol(protocol + 1, net_admin);
  ASSERT_EQ(member.bind_groups(1), 0);
  ASSERT_EQ(other_group.bind_groups(2), 0);
  ASSERT_EQ(other_protocol.bind_groups(1), 0);
  // Taken after all sockets are open, so that they are part of the baseline and a later difference
  // can come only from message buffers.
  const std::size_t live = host::memory().live_objects;

  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
  EXPECT_EQ(netlink_broadcast(k, buffer_of(bytes), 0, 1, GFP_ATOMIC), 0);
  // Checked before the message is read: it still waits in the member's queue, yet no buffer is
  // counted as live any more.
  EXPECT_EQ(host::memory().live_objects, live);
  const auto got = member.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, bytes);
  // The kernel is the sender, and it has port 0; user sockets have ports other than 0.
  EXPECT_EQ(got->src_pid, 0u);
  EXPECT_EQ(got->src_groups, 0u);
  // The counts are unsigned, so their sum is 0 only if each of them is 0.
  EXPECT_EQ(other_group.queued() + not_joined.queued() + other_protocol.queued(), 0u);

  // The excluded port, and a group nobody joined: nobody receives, and the
  // buffer is consumed all the same.
  EXPECT_EQ(netlink_broadcast(k, buffer_of(bytes), member.port(), 1, GFP_ATOMIC),
            -host::error::srch);
  EXPECT_EQ(netlink_broadcast(k, buffer_of(bytes), 0, 3, GFP_ATOMIC), -host::error::srch);
  EXPECT_EQ(member.queued(), 0u);
  EXPECT_EQ(host::memory().live_objects, live);
  sock_release(k->sk_socket);
}

// A full queue loses the new message, not the one already waiting. The result of a broadcast is an
// error only when no member could take it: message 2 finds just the full socket and gives nobufs,
// while message 3 also finds the roomy one and gives 0.
TEST_F(netlink, full_receive_queue_drops_and_counts) {
  sock *k = netlink_kernel_create(&init_net, protocol, 0, nullptr, nullptr, nullptr);
  host::user_socket full(protocol, net_admin), roomy(protocol, net_admin);
  ASSERT_EQ(full.bind_groups(1), 0);
  full.set_queue_limit(1);
  const std::size_t live = host::memory().live_objects;

  EXPECT_EQ(netlink_broadcast(k, buffer_of({1}), 0, 1, GFP_ATOMIC), 0);
  EXPECT_EQ(netlink_broadcast(k, buffer_of({2}), 0, 1, GFP_ATOMIC), -host::error::nobufs);
  // Joins only now, so that messages 1 and 2 had `full` as their one possible receiver.
  ASSERT_EQ(roomy.bind_groups(1), 0);
  EXPECT_EQ(netlink_broadcast(k, buffer_of({3}), 0, 1, GFP_ATOMIC), 0);
  EXPECT_EQ(full.queued(), 1u);
  // Messages 2 and 3 were both dropped here. The drop of 3 is counted although that broadcast
  // returned 0.
  EXPECT_EQ(full.drops(), 2u);
  EXPECT_EQ(full.recv()->data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(roomy.recv()->data, std::vector<std::uint8_t>{3});
  EXPECT_EQ(roomy.drops(), 0u);
  EXPECT_EQ(host::memory().live_objects, live);
  sock_release(k->sk_socket);
}

// Joining no group is allowed without the capability. The broadcast then finds no receiver, which
// shows that the refused bind did not leave the socket in the group.
TEST_F(netlink, joining_a_group_needs_net_admin) {
  sock *k = netlink_kernel_create(&init_net, protocol, 0, nullptr, nullptr, nullptr);
  host::user_socket plain(protocol, 0);
  EXPECT_EQ(plain.bind_groups(1), -host::error::perm);
  EXPECT_EQ(plain.bind_groups(0), 0);
  EXPECT_EQ(netlink_broadcast(k, buffer_of({1}), 0, 1, GFP_ATOMIC), -host::error::srch);
  EXPECT_EQ(plain.queued(), 0u);
  sock_release(k->sk_socket);
}

// The handler runs within send itself, so its record can be read as soon as send returns, with no
// waiting.
TEST_F(netlink, send_runs_the_input_synchronously_and_frees_the_buffer) {
  inputs.clear();
  // Opened before any kernel socket exists: the first send is refused, and the same socket can
  // send once the kernel socket is there. The extra bit 1u shows that the handler gets the
  // sender's whole mask and not just the one capability.
  host::user_socket sender(protocol, net_admin | 1u);
  const std::vector<std::uint8_t> bytes{9, 8, 7};
  EXPECT_EQ(sender.send(bytes), -host::error::connrefused);

  sock *k = netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, nullptr);
  const std::size_t live = host::memory().live_objects;
  // The result is the number of bytes sent, here the 3 of `bytes`.
  EXPECT_EQ(sender.send(bytes), 3);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].data, bytes);
  EXPECT_EQ(inputs[0].pid, sender.port());
  EXPECT_NE(sender.port(), 0u);
  EXPECT_EQ(inputs[0].caps, net_admin | 1u);
  EXPECT_EQ(inputs[0].dst_group, 0u);
  EXPECT_FALSE(inputs[0].bottom_half);
  EXPECT_GT(inputs[0].live_objects, live); // the buffer lives while the input runs
  EXPECT_EQ(host::memory().live_objects, live);

  // Without a buffer there is nothing to hand over: the sender gets nobufs and the handler isn't
  // run, so `inputs` still holds the one earlier entry.
  host::fail_next(host::service::alloc_skb, 1);
  EXPECT_EQ(sender.send(bytes), -host::error::nobufs);
  EXPECT_EQ(inputs.size(), 1u);
  sock_release(k->sk_socket);
}

// Passed as the owner when the kernel socket is created, which ties user sockets of that protocol
// to this record's reference count. The two functions are filled in by the test, as owner_init
// itself takes the record's address.
module socket_owner{.name = "owner", .init = nullptr, .exit = nullptr, .refcnt = 0};
sock *owner_sk;

// Follows the module convention of 0 or a negative error, so that a failed create makes the load
// fail too.
int owner_init() {
  owner_sk = netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, &socket_owner);
  return owner_sk != nullptr ? 0 : -host::error::inval;
}
void owner_exit() {
  sock_release(owner_sk->sk_socket);
}

// The reference is taken when a user socket is opened and given back when it is closed. `before`
// was opened when there was no kernel socket to refer to, so it holds nothing, and the last unload
// succeeds while it is still open.
TEST_F(netlink, open_user_socket_holds_the_module_of_its_kernel_socket) {
  socket_owner.init = owner_init;
  socket_owner.exit = owner_exit;
  host::user_socket before(protocol, 0); // opened while no kernel socket served the protocol
  ASSERT_EQ(host::load(&socket_owner), 0);
  {
    host::user_socket user(protocol, 0);
    // `user` is open here and keeps the module busy. The refused unload must not run owner_exit,
    // or the kernel socket would be released under it. The end of the block closes `user` and lets
    // the module go.
    EXPECT_EQ(host::unload(&socket_owner), -host::error::busy);
    EXPECT_TRUE(host::loaded(&socket_owner));
  }
  EXPECT_EQ(host::unload(&socket_owner), 0);
  EXPECT_FALSE(host::loaded(&socket_owner));
}

// ---------------------------------------------------------------- filter

// A fake match: answers with `answer` (0 no, 1 yes, 2 no and drop the
// packet), writes its check's hook mask into `hooks`, refuses tag 99.
struct probe_info {
  // Three u32 make 12 bytes, which is not a multiple of 8. Two of these in one rule therefore need
  // padding between them, which the alignment test relies on.
  u32 answer, tag, hooks;
};
// A fake target: returns `verdict`; refuses tag 99.
struct mark_info {
  u32 verdict, tag;
};

// The module record both fake extensions name as theirs. Tests read its refcnt directly: it goes
// up by one for each match or target an installed rule uses, and back to 0 when the rules are
// gone.
module extensions{.name = "extensions", .init = nullptr, .exit = nullptr, .refcnt = 0};

// Notes its call before answering, so the events show which matches were run and in what order.
// For answer 2 it sets the drop flag and also returns false, so that the drop can only come from
// the flag.
bool probe_match(const sk_buff *, const net_device *, const net_device *, const xt_match *,
                 const void *matchinfo, int, unsigned int protoff, bool *hotdrop) {
  const auto *info = static_cast<const probe_info *>(matchinfo);
  note("match " + std::to_string(info->tag) + " protoff " + std::to_string(protoff));
  if (info->answer == 2)
    *hotdrop = true;
  return info->answer == 1;
}

// The tag is noted before it is judged, so a refused check shows up in the events as well. The
// mask is stored through the writable pointer, and tests read it back from the installed rule to
// learn what the check was told.
bool probe_check(const char *table, const void *, const xt_match *, void *matchinfo,
                 unsigned int hook_mask) {
  auto *info = static_cast<probe_info *>(matchinfo);
  note("check " + std::to_string(info->tag) + " " + table);
  info->hooks = hook_mask;
  // Recorded as an event and not as a failure of its own: one test counts such entries, and a test
  // that compares the whole list would also fail on one.
  if (reinterpret_cast<std::uintptr_t>(matchinfo) % 8 != 0)
    note("misaligned");
  return info->tag != 99;
}

void probe_destroy(const xt_match *, void *matchinfo) {
  note("destroy " + std::to_string(static_cast<probe_info *>(matchinfo)->tag));
}

// Whatever verdict the rule's data holds is returned as it is, so one target can let the traversal
// go on with XT_CONTINUE or end it with NF_ACCEPT.
unsigned int mark_target(sk_buff *, const net_device *, const net_device *, unsigned int hooknum,
                         const xt_target *, const void *targinfo) {
  const auto *info = static_cast<const mark_info *>(targinfo);
  note("target " + std::to_string(info->tag) + " hook " + std::to_string(hooknum));
  return info->verdict;
}

bool mark_check(const char *, const void *, const xt_target *, void *targinfo, unsigned int) {
  const auto *info = static_cast<const mark_info *>(targinfo);
  note("check target " + std::to_string(info->tag));
  return info->tag != 99;
}

void mark_destroy(const xt_target *, void *targinfo) {
  note("destroy target " + std::to_string(static_cast<mark_info *>(targinfo)->tag));
}

// The record must outlive its registration, and so it is a global that the filter fixture
// registers and unregisters. matchsize is what a rule's data is measured against, so data one byte
// short is refused. The null table and the zero hooks and proto set no limit on where the match
// may be used.
xt_match probe_reg{.list = {},
                   .name = "probe",
                   .match = probe_match,
                   .checkentry = probe_check,
                   .destroy = probe_destroy,
                   .me = &extensions,
                   .table = nullptr,
                   .matchsize = sizeof(probe_info),
                   .hooks = 0,
                   .proto = 0,
                   .family = AF_INET,
                   .revision = 0};

xt_target mark_reg{.list = {},
                   .name = "MARK",
                   .target = mark_target,
                   .checkentry = mark_check,
                   .destroy = mark_destroy,
                   .me = &extensions,
                   .table = nullptr,
                   .targetsize = sizeof(mark_info),
                   .hooks = 0,
                   .proto = 0,
                   .family = AF_INET,
                   .revision = 0};

// Turns a struct into the raw bytes a rule carries. T has to be trivially copyable, as its bytes
// are copied with memcpy, and the data is exactly sizeof(T) long, the size the registrations above
// declare.
template <typename T> host::rule_extension extension(const std::string &name, const T &info) {
  host::rule_extension ext{name, std::vector<std::uint8_t>(sizeof(T))};
  std::memcpy(ext.data.data(), &info, sizeof(T));
  return ext;
}

// The defaults give a match that says yes and a target that lets the traversal go on, so a test
// names just the tag unless the answer matters. `hooks` starts at 0, and a value other than 0
// found later was written by the check.
host::rule_extension probe(u32 tag, u32 answer = 1) {
  return extension("probe", probe_info{answer, tag, 0});
}
host::rule_extension mark(u32 tag, unsigned int verdict = XT_CONTINUE) {
  return extension("MARK", mark_info{verdict, tag});
}

// A rule with no matches and an open IPv4 part applies to every packet. The verdict may be a word
// such as ACCEPT or RETURN or the name of a user chain to jump to; with an empty one the rule
// counts the packet and the traversal goes on.
host::rule_spec verdict_rule(const std::string &verdict) {
  host::rule_spec r;
  r.verdict = verdict;
  return r;
}

constexpr u32 ten(u32 n) {
  return 10u << 24 | n;
}

// Adds the two fake extensions to the booted kernel. The teardown goes in reverse: rules first,
// since they use the extensions, then the registrations, and last the base fixture, which expects
// to find nothing left.
class filter : public kernel_host {
protected:
  void SetUp() override {
    kernel_host::SetUp();
    ASSERT_EQ(xt_register_match(&probe_reg), 0);
    ASSERT_EQ(xt_register_target(&mark_reg), 0);
  }
  void TearDown() override {
    EXPECT_EQ(host::flush(host::filter_table), 0);
    // Looked at after the flush, so a count above 0 would mean that some rule took a reference and
    // did not give it back.
    EXPECT_EQ(extensions.refcnt, 0u);
    xt_unregister_target(&mark_reg);
    xt_unregister_match(&probe_reg);
    kernel_host::TearDown();
  }

  // Runs a packet from ten(src) to ten(dst) through `chain`.
  static unsigned int run(const std::string &chain, u32 src = 1, u32 dst = 2, u8 proto = 17) {
    // A 20-byte IPv4 header and 10 bytes of payload make a packet of 30 bytes. The byte counters
    // in the tests below are multiples of that 30, and the matches see protoff 20.
    host::packet p(host::ipv4_packet(ten(src), ten(dst), proto, 10));
    return host::filter_packet(host::find_chain(host::filter_table, chain), p.skb());
  }
};

// A second registration is refused only if name, family and revision are all the same: the copy
// with revision 1 is accepted beside the original.
TEST_F(filter, registration_is_by_name_family_and_revision) {
  EXPECT_EQ(xt_register_match(&probe_reg), -host::error::exist);
  EXPECT_EQ(xt_register_target(&mark_reg), -host::error::exist);
  xt_match probe_v1 = probe_reg;
  probe_v1.revision = 1;
  EXPECT_EQ(xt_register_match(&probe_v1), 0);
  xt_unregister_match(&probe_v1);

  xt_match other = probe_reg;
  // The new name rules out a clash with the fixture's match, so the error can only be the injected
  // one.
  std::strcpy(other.name, "other");
  host::fail_next(host::service::xt_register_match, 1);
  EXPECT_EQ(xt_register_match(&other), -host::error::nomem);
  xt_target other_target = mark_reg;
  std::strcpy(other_target.name, "OTHER");
  host::fail_next(host::service::xt_register_target, 1);
  EXPECT_EQ(xt_register_target(&other_target), -host::error::nomem);
  // Just the fixture's own two registrations remain; neither a refused nor a failed attempt added
  // to the lists.
  EXPECT_EQ(host::leftovers(), "1 registered matches\n1 registered targets\n");
}

// All of these are refused before any extension is asked to check its data, so there is nothing to
// destroy and the table is unchanged.
TEST_F(filter, malformed_rules_are_refused_before_any_check) {
  ASSERT_EQ(host::new_chain(host::filter_table, "user"), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, verdict_rule("user")), 0);
  auto short_probe = probe(1);
  // Leaves 11 bytes where probe_reg declares 12.
  short_probe.data.pop_back();
  host::rule_spec with_short;
  with_short.matches = {short_probe};
  host::rule_spec unknown_match;
  unknown_match.matches = {{"nosuch", {}}};
  host::rule_spec unknown_target;
  unknown_target.target = host::rule_extension{"NOSUCH", {}};
  struct refusal {
    const char *table, *chain;
    host::rule_spec rule;
    int result;
  };
  // The errors tell the causes apart: noent for an unknown table, chain, verdict or extension,
  // inval for a jump to a built-in chain or data of the wrong size, and loop for a chain that
  // would jump to itself.
  const refusal cases[] = {
      {"nosuch", host::input_chain, verdict_rule("ACCEPT"), -host::error::noent},
      {host::filter_table, "nosuch", verdict_rule("ACCEPT"), -host::error::noent},
      {host::filter_table, host::input_chain, verdict_rule("nosuch"), -host::error::noent},
      {host::filter_table, host::input_chain, verdict_rule(host::output_chain),
       -host::error::inval},
      {host::filter_table, "user", verdict_rule("user"), -host::error::loop},
      {host::filter_table, host::input_chain, with_short, -host::error::inval},
      {host::filter_table, host::input_chain, unknown_match, -host::error::noent},
      {host::filter_table, host::input_chain, unknown_target, -host::error::noent},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(std::string(c.table) + "/" + c.chain + " " + c.rule.verdict);
    EXPECT_EQ(host::append_rule(c.table, c.chain, c.rule), c.result);
  }
  // The rule installed at the start has no extensions and so left no events either, which is why
  // the list can be expected to be empty without a clear.
  EXPECT_EQ(events, std::vector<std::string>{});
  EXPECT_EQ(host::rule_count(host::filter_table, host::input_chain), 1u);
  EXPECT_EQ(host::rule_count(host::filter_table, "user"), 0u);
}

// Matches are checked in order, then the target. At the first refusal the accepted ones are
// destroyed in that same order; the refused one is not destroyed, and those after it are not even
// checked, so tags 3 and 4 do not appear.
TEST_F(filter, refused_check_destroys_the_accepted_ones_and_installs_nothing) {
  host::rule_spec bad_match;
  bad_match.matches = {probe(1), probe(2), probe(99), probe(3)};
  bad_match.target = mark(4);
  EXPECT_EQ(host::append_rule(host::filter_table, host::input_chain, bad_match),
            -host::error::inval);
  EXPECT_EQ(events, (std::vector<std::string>{"check 1 filter", "check 2 filter", "check 99 filter",
                                              "destroy 1", "destroy 2"}));

  events.clear();
  host::rule_spec bad_target;
  bad_target.matches = {probe(1), probe(2)};
  bad_target.target = mark(99);
  EXPECT_EQ(host::append_rule(host::filter_table, host::input_chain, bad_target),
            -host::error::inval);
  EXPECT_EQ(events, (std::vector<std::string>{"check 1 filter", "check 2 filter", "check target 99",
                                              "destroy 1", "destroy 2"}));
  EXPECT_EQ(host::rule_count(host::filter_table, host::input_chain), 0u);
  // References taken for the accepted matches before the refusal have been given back.
  EXPECT_EQ(extensions.refcnt, 0u);
}

// The checks get pointers into the filter's own storage, not into the caller's rule_spec. With 12
// bytes of data in the first match, the second would start 4 bytes off an 8-byte boundary if the
// two were packed without padding.
TEST_F(filter, rule_data_is_the_filters_aligned_writable_copy) {
  host::rule_spec r;
  r.matches = {probe(1), probe(2)};
  r.target = mark(3);
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, r), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "misaligned"), 0);
  const auto *second = static_cast<const probe_info *>(
      host::match_data(host::filter_table, host::input_chain, 0, 1));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->tag, 2u);
  EXPECT_EQ(second->hooks, hook_in); // written by the check into the filter's copy
  EXPECT_NE(static_cast<const void *>(second), r.matches[1].data.data());
  const auto *target =
      static_cast<const mark_info *>(host::target_data(host::filter_table, host::input_chain, 0));
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->tag, 3u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(target) % 8, 0u);
  // Index 2 is one past the last match and gives null, not the target's data.
  EXPECT_EQ(host::match_data(host::filter_table, host::input_chain, 0, 2), nullptr);
  // One reference for each use, two matches and a target, even though all three name the same
  // module.
  EXPECT_EQ(extensions.refcnt, 3u);
}

// The mask is worked out from the jumps in place when the rule is appended, so the jumps to
// "shared" come first. That chain is reached from two hooks and its check sees 2 | 4 = 6; nothing
// jumps to "lone", and its check sees 0.
TEST_F(filter, checks_see_the_hooks_that_reach_the_chain) {
  for (const char *chain : {"lone", "shared"})
    ASSERT_EQ(host::new_chain(host::filter_table, chain), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, verdict_rule("shared")), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::forward_chain, verdict_rule("shared")), 0);
  host::rule_spec r;
  r.matches = {probe(1)};
  for (const char *chain : {host::forward_chain, "shared", "lone"})
    ASSERT_EQ(host::append_rule(host::filter_table, chain, r), 0);
  auto hooks = [](const char *chain, std::size_t index) {
    return static_cast<const probe_info *>(host::match_data(host::filter_table, chain, index, 0))
        ->hooks;
  };
  // Index 1, because rule 0 of FORWARD is the jump to "shared".
  EXPECT_EQ(hooks(host::forward_chain, 1), hook_forward);
  EXPECT_EQ(hooks("shared", 0), hook_in | hook_forward);
  EXPECT_EQ(hooks("lone", 0), 0u);
}

// The tags tell rule and part: 21 and 22 are the matches of the middle rule and 23 is its target.
// Within a rule the matches are destroyed before the target, and a flush goes through the rules
// from first to last.
TEST_F(filter, delete_and_flush_run_the_destroys) {
  for (u32 tag : {10u, 20u, 30u}) {
    host::rule_spec r;
    r.matches = {probe(tag + 1), probe(tag + 2)};
    r.target = mark(tag + 3);
    ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, r), 0);
  }
  events.clear();
  // Three rules have the indexes 0 to 2, so 3 is out of range, and the events show that the
  // refused call destroyed nothing.
  EXPECT_EQ(host::delete_rule(host::filter_table, host::input_chain, 3), -host::error::noent);
  EXPECT_EQ(host::delete_rule(host::filter_table, host::input_chain, 1), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"destroy 21", "destroy 22", "destroy target 23"}));
  EXPECT_EQ(host::rule_count(host::filter_table, host::input_chain), 2u);
  // The later rules move up by one: the rule tagged 30, with target 33, was at index 2 and is now
  // at index 1.
  EXPECT_EQ(
      static_cast<const mark_info *>(host::target_data(host::filter_table, host::input_chain, 1))
          ->tag,
      33u);

  events.clear();
  EXPECT_EQ(host::flush(host::filter_table, host::input_chain), 0);
  EXPECT_EQ(events, (std::vector<std::string>{"destroy 11", "destroy 12", "destroy target 13",
                                              "destroy 31", "destroy 32", "destroy target 33"}));
  EXPECT_EQ(host::rule_count(host::filter_table, host::input_chain), 0u);
  EXPECT_EQ(extensions.refcnt, 0u);
}

// Each rule stops at a different point for a packet from 10.0.0.1. The first fails on its address,
// so match 1 isn't run; the second fails on match 3, so neither 4 nor target 5 is; the third
// passes and goes on; the fourth accepts, and the DROP is not reached.
TEST_F(filter, traversal_runs_ipv4_part_then_matches_then_target) {
  host::rule_spec other_source;
  other_source.ip = {.src = ten(5), .src_mask = ~0u};
  other_source.matches = {probe(1)};
  other_source.target = mark(2);
  host::rule_spec failing;
  failing.matches = {probe(3, 0), probe(4)};
  failing.target = mark(5);
  host::rule_spec passing;
  passing.matches = {probe(6), probe(7)};
  passing.target = mark(8); // XT_CONTINUE: the traversal goes on
  host::rule_spec accepting;
  accepting.target = mark(9, NF_ACCEPT);
  for (const auto &r : {other_source, failing, passing, accepting, verdict_rule("DROP")})
    ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, r), 0);
  events.clear();

  EXPECT_EQ(run(host::input_chain), NF_ACCEPT);
  EXPECT_EQ(events,
            (std::vector<std::string>{"match 3 protoff 20", "match 6 protoff 20",
                                      "match 7 protoff 20", "target 8 hook 1", "target 9 hook 1"}));
  // A rule counts a packet only once its IPv4 part and all its matches have passed. Rules 2 and 3
  // therefore count one packet of 30 bytes each, and the policy none.
  const std::uint64_t packets[] = {0, 0, 1, 1, 0};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(host::rule_counters(host::filter_table, host::input_chain, i).packets, packets[i]);
    EXPECT_EQ(host::rule_counters(host::filter_table, host::input_chain, i).bytes, packets[i] * 30);
  }
  EXPECT_EQ(host::policy_counters(host::filter_table, host::input_chain).packets, 0u);
}

TEST_F(filter, ipv4_part_compares_masked_addresses_and_protocol) {
  struct ipv4_case {
    const char *what;
    host::ipv4_part ip;
    bool hit; // for a packet 10.0.0.1 -> 10.0.0.2, UDP
  };
  const ipv4_case cases[] = {
      {"any", {}, true},
      {"source", {.src = ten(1), .src_mask = ~0u}, true},
      {"other source", {.src = ten(3), .src_mask = ~0u}, false},
      {"source prefix, host bits set", {.src = ten(0xff), .src_mask = 0xffffff00u}, true},
      {"inverted source", {.src = ten(1), .src_mask = ~0u, .invert_src = true}, false},
      {"destination", {.dst = ten(2), .dst_mask = ~0u}, true},
      {"inverted other destination", {.dst = ten(9), .dst_mask = ~0u, .invert_dst = true}, true},
      {"UDP", {.protocol = 17}, true},
      {"TCP", {.protocol = 6}, false},
      {"not TCP", {.protocol = 6, .invert_protocol = true}, true},
      {"any protocol, inverted", {.protocol = 0, .invert_protocol = true}, true},
  };
  for (const ipv4_case &c : cases) {
    SCOPED_TRACE(c.what);
    host::rule_spec r;
    r.ip = c.ip;
    r.verdict = "DROP";
    ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, r), 0);
    // The rule under test drops and the chain's policy accepts, so the verdict alone tells whether
    // the rule matched.
    EXPECT_EQ(run(host::input_chain), c.hit ? NF_DROP : NF_ACCEPT);
    // Each case needs the chain to itself, as a DROP rule left behind could decide the next one.
    ASSERT_EQ(host::flush(host::filter_table, host::input_chain), 0);
  }
}

TEST_F(filter, jumps_return_to_the_calling_chain) {
  ASSERT_EQ(host::new_chain(host::filter_table, "outer"), 0);
  ASSERT_EQ(host::new_chain(host::filter_table, "inner"), 0);
  host::rule_spec from_one;
  from_one.ip = {.src = ten(1), .src_mask = ~0u};
  from_one.verdict = "RETURN";
  // INPUT: outer, (count). outer: inner, (count), RETURN for 10.0.0.1, DROP.
  // inner: (count), falls off its end.
  for (const auto &[chain, r] : std::vector<std::pair<const char *, host::rule_spec>>{
           {host::input_chain, verdict_rule("outer")},
           {host::input_chain, verdict_rule("")},
           {"outer", verdict_rule("inner")},
           {"outer", verdict_rule("")},
           {"outer", from_one},
           {"outer", verdict_rule("DROP")},
           {"inner", verdict_rule("")}})
    ASSERT_EQ(host::append_rule(host::filter_table, chain, r), 0);

  EXPECT_EQ(run(host::input_chain, 1), NF_ACCEPT); // returns from outer, then the policy
  EXPECT_EQ(run(host::input_chain, 2), NF_DROP);
  EXPECT_EQ(host::rule_counters(host::filter_table, host::input_chain, 0).packets, 2u);
  EXPECT_EQ(host::rule_counters(host::filter_table, host::input_chain, 1).packets, 1u);
  EXPECT_EQ(host::rule_counters(host::filter_table, "outer", 3).packets, 1u);
  EXPECT_EQ(host::rule_counters(host::filter_table, "inner", 0).packets, 2u);
  EXPECT_EQ(host::rule_counters(host::filter_table, "outer", 1).packets, 2u);
  EXPECT_EQ(host::policy_counters(host::filter_table, host::input_chain).packets, 1u);
  // Whatever jumps into inner now may not be jumped to from inner.
  EXPECT_EQ(host::append_rule(host::filter_table, "inner", verdict_rule("outer")),
            -host::error::loop);
}

// A packet may nest 64 jumps, never more: a rule that would let it is
// refused as a loop is, whichever end of the chain of jumps comes last,
// and removing a jump lets the rest be linked again.
TEST_F(filter, jumps_nest_at_most_64_deep_and_a_deeper_one_is_refused) {
  auto name = [](int i) { return "c" + std::to_string(i); };
  for (int i = 1; i <= 65; ++i)
    ASSERT_EQ(host::new_chain(host::filter_table, name(i)), 0);
  for (int i = 1; i < 65; ++i) // c1 -> c2 -> ... -> c65: 64 jumps no packet enters
    ASSERT_EQ(host::append_rule(host::filter_table, name(i), verdict_rule(name(i + 1))), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, name(65), verdict_rule("DROP")), 0);
  // The new jump would be the first of 65, one from INPUT and 64 from c1 to c65. Starting at c2
  // leaves out one of those and makes exactly 64.
  EXPECT_EQ(host::append_rule(host::filter_table, host::input_chain, verdict_rule(name(1))),
            -host::error::loop);
  EXPECT_EQ(host::append_rule(host::filter_table, host::input_chain, verdict_rule(name(2))), 0);
  EXPECT_EQ(run(host::input_chain), NF_DROP); // 64 jumps down to c65's DROP

  ASSERT_EQ(host::delete_rule(host::filter_table, host::input_chain, 0), 0);
  ASSERT_EQ(host::delete_rule(host::filter_table, name(64), 0), 0); // c64 -/-> c65
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, verdict_rule(name(1))), 0);
  EXPECT_EQ(run(host::input_chain), NF_ACCEPT); // 63 jumps, then back up to the policy
  // This time the rule that goes too deep is at the lower end: INPUT to c1 and c1 to c64 already
  // make 64 jumps, and this would be the 65th. The DROP appended next is no jump, so it is allowed
  // at that depth.
  EXPECT_EQ(host::append_rule(host::filter_table, name(64), verdict_rule(name(65))),
            -host::error::loop);
  EXPECT_EQ(host::append_rule(host::filter_table, name(64), verdict_rule("DROP")), 0);

  // The hooks a check sees follow the jumps that remain.
  host::rule_spec probed;
  probed.matches = {probe(1)};
  // c40 already holds its jump to c41 at index 0, so this probe becomes rule 1 and the one
  // appended after the flush rule 2.
  ASSERT_EQ(host::append_rule(host::filter_table, name(40), probed), 0);
  // Takes away the jump from INPUT to c1, the one way a packet could enter the chains. The jumps
  // between the chains stay, but no hook reaches c40 any more.
  ASSERT_EQ(host::flush(host::filter_table, host::input_chain), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, name(40), probed), 0);
  auto hooks = [&](std::size_t index) {
    return static_cast<const probe_info *>(host::match_data(host::filter_table, name(40), index, 0))
        ->hooks;
  };
  // The earlier rule still holds the mask from when it was appended; removing the jump did not run
  // its check again.
  EXPECT_EQ(hooks(1), hook_in);
  EXPECT_EQ(hooks(2), 0u);
}

// A built-in chain has no caller to return to, so RETURN there means the policy, just as the end
// of the chain does. User chains have no policy, and XT_CONTINUE can't be one because it decides
// nothing.
TEST_F(filter, policy_applies_at_the_end_and_on_return_in_a_built_in_chain) {
  ASSERT_EQ(host::set_policy(host::filter_table, host::input_chain, NF_DROP), 0);
  EXPECT_EQ(host::set_policy(host::filter_table, host::input_chain, XT_CONTINUE),
            -host::error::inval);
  ASSERT_EQ(host::new_chain(host::filter_table, "user"), 0);
  EXPECT_EQ(host::set_policy(host::filter_table, "user", NF_DROP), -host::error::inval);
  EXPECT_EQ(host::new_chain(host::filter_table, "user"), -host::error::exist);

  EXPECT_EQ(run(host::input_chain), NF_DROP);
  EXPECT_EQ(run(host::output_chain), NF_ACCEPT);
  host::rule_spec from_three;
  from_three.ip = {.src = ten(3), .src_mask = ~0u};
  from_three.verdict = "RETURN";
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, from_three), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, verdict_rule("ACCEPT")), 0);
  EXPECT_EQ(run(host::input_chain, 3), NF_DROP);
  EXPECT_EQ(run(host::input_chain, 4), NF_ACCEPT);
  const host::counters policy = host::policy_counters(host::filter_table, host::input_chain);
  EXPECT_EQ(policy.packets, 2u);
  EXPECT_EQ(policy.bytes, 60u);
  EXPECT_EQ(host::rule_counters(host::filter_table, host::input_chain, 1).packets, 1u);
}

// The flag ends the traversal at once: the rule's second match isn't run, and the ACCEPT rule
// behind it neither runs nor counts.
TEST_F(filter, drop_flag_of_a_match_drops_the_packet) {
  host::rule_spec dropping;
  dropping.matches = {probe(1, 2), probe(2)};
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, dropping), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, verdict_rule("ACCEPT")), 0);
  events.clear();
  EXPECT_EQ(run(host::input_chain), NF_DROP);
  EXPECT_EQ(events, std::vector<std::string>{"match 1 protoff 20"});
  EXPECT_EQ(host::rule_counters(host::filter_table, host::input_chain, 1).packets, 0u);
}

// The rule's reference keeps the module from being unloaded while the filter could still call into
// it. Deleting the rule gives the reference back, and unloading works.
TEST_F(filter, rule_holds_the_module_of_its_extensions) {
  ASSERT_EQ(host::load(&extensions), 0);
  host::rule_spec r;
  r.matches = {probe(1)};
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, r), 0);
  EXPECT_EQ(host::unload(&extensions), -host::error::busy);
  ASSERT_EQ(host::delete_rule(host::filter_table, host::input_chain, 0), 0);
  EXPECT_EQ(host::unload(&extensions), 0);
}

host::rule_spec drop_from(u32 src) {
  host::rule_spec r;
  r.ip = {.src = ten(src), .src_mask = ~0u};
  r.verdict = "DROP";
  return r;
}

// Takes a handle found earlier, where the fixture's `run` looks the chain up by name for every
// packet. That difference is what the next test needs.
unsigned int run_through(host::chain_handle chain, u32 src) {
  host::packet p(host::ipv4_packet(ten(src), ten(2), 17, 10));
  return host::filter_packet(chain, p.skb());
}

TEST_F(filter, chain_handle_stays_valid_while_the_table_changes) {
  EXPECT_FALSE(host::find_chain("nosuch", host::input_chain));
  EXPECT_FALSE(host::find_chain(host::filter_table, "nosuch"));
  // Found once, before any change, and used to the end of the test. It has to lead to INPUT's
  // current rules although chains are added, renamed and deleted in between.
  const host::chain_handle input = host::find_chain(host::filter_table, host::input_chain);
  ASSERT_TRUE(input);
  ASSERT_EQ(host::new_chain(host::filter_table, "early"), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, drop_from(1)), 0);
  EXPECT_EQ(run_through(input, 1), NF_DROP);
  for (int i = 0; i < 40; ++i) // enough chains that the table's storage grows
    ASSERT_EQ(host::new_chain(host::filter_table, "user" + std::to_string(i)), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, drop_from(3)), 0);
  ASSERT_EQ(host::delete_rule(host::filter_table, host::input_chain, 0), 0);
  ASSERT_EQ(host::rename_chain(host::filter_table, "early", "renamed"), 0);
  ASSERT_EQ(host::delete_chain(host::filter_table, "renamed"), 0);
  EXPECT_EQ(run_through(input, 1), NF_ACCEPT);
  EXPECT_EQ(run_through(input, 3), NF_DROP);
  EXPECT_EQ(host::rule_counters(host::filter_table, host::input_chain, 0).packets, 1u);
  EXPECT_EQ(host::policy_counters(host::filter_table, host::input_chain).packets, 1u);

  host::packet p(host::ipv4_packet(ten(1), ten(2)));
  // EXPECT_DEATH runs its statement in a child process, so the abort leaves this test's table and
  // packet as they are. An empty handle and a handle to a user chain are both fatal, as a packet
  // can enter only at a built-in chain.
  EXPECT_DEATH(host::filter_packet(host::chain_handle{}, p.skb()),
               "no chain, which is no built-in");
  EXPECT_DEATH(host::filter_packet(host::find_chain(host::filter_table, "user0"), p.skb()),
               "user0, which is no built-in");
}

// Shared by the rename and delete tests; `to` is the new name, which the delete cases leave empty.
struct chain_edit_case {
  std::string table, chain, to;
  int result;
};

// A jump follows the chain itself and not its name: INPUT's rule was added for "old" and still
// drops by way of "new". The refused renames must all leave "old" as it was, since the last step
// renames it.
TEST_F(filter, renamed_chain_keeps_its_rules_jumps_and_counters) {
  ASSERT_EQ(host::new_chain(host::filter_table, "old"), 0);
  ASSERT_EQ(host::new_chain(host::filter_table, "taken"), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, "old", drop_from(1)), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, verdict_rule("old")), 0);
  EXPECT_EQ(run(host::input_chain, 1), NF_DROP);
  for (const chain_edit_case &c : std::vector<chain_edit_case>{
           {"nosuch", "old", "new", -host::error::noent},
           {host::filter_table, "nosuch", "new", -host::error::noent},
           {host::filter_table, host::input_chain, "new", -host::error::inval},
           {host::filter_table, "old", "", -host::error::inval},
           {host::filter_table, "old", "RETURN", -host::error::inval},
           {host::filter_table, "old", "taken", -host::error::exist},
           {host::filter_table, "old", host::output_chain, -host::error::exist},
           {host::filter_table, "old", "old", -host::error::exist},
       })
    EXPECT_EQ(host::rename_chain(c.table, c.chain, c.to), c.result) << c.chain << " to " << c.to;

  ASSERT_EQ(host::rename_chain(host::filter_table, "old", "new"), 0);
  EXPECT_EQ(run(host::input_chain, 1), NF_DROP);
  // A chain that doesn't exist has a rule count of 0, so the old name is no longer known.
  EXPECT_EQ(host::rule_count(host::filter_table, "old"), 0u);
  // One packet before the rename and one after: the counters were carried over, not started again.
  EXPECT_EQ(host::rule_counters(host::filter_table, "new", 0).packets, 2u);
  EXPECT_EQ(host::rule_counters(host::filter_table, host::input_chain, 0).packets, 2u);
  EXPECT_EQ(host::append_rule(host::filter_table, "new", verdict_rule("new")), -host::error::loop);
  // The old name is free for another chain, which starts without the rules that moved to "new".
  EXPECT_EQ(host::new_chain(host::filter_table, "old"), 0);
}

// The two obstacles are tried together and apart: "second" has a rule and is jumped to, "third" is
// only jumped to, and "fourth" ends up with only a rule once its jump is removed. "first" has
// neither and can go.
TEST_F(filter, only_an_empty_chain_that_nothing_jumps_to_is_deleted) {
  for (const char *chain : {"first", "second", "third", "fourth"})
    ASSERT_EQ(host::new_chain(host::filter_table, chain), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, "second", drop_from(1)), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, "fourth", drop_from(1)), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, verdict_rule("second")), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::forward_chain, verdict_rule("third")), 0);
  ASSERT_EQ(host::append_rule(host::filter_table, host::forward_chain, verdict_rule("fourth")), 0);
  EXPECT_EQ(run(host::input_chain, 1), NF_DROP);
  for (const chain_edit_case &c : std::vector<chain_edit_case>{
           {"nosuch", "first", "", -host::error::noent},
           {host::filter_table, "nosuch", "", -host::error::noent},
           {host::filter_table, host::output_chain, "", -host::error::inval},
           {host::filter_table, "second", "", -host::error::busy}, // holds a rule, jumped to
           {host::filter_table, "third", "", -host::error::busy},  // jumped to
       })
    EXPECT_EQ(host::delete_chain(c.table, c.chain), c.result) << c.chain;

  ASSERT_EQ(host::delete_chain(host::filter_table, "first"), 0);
  EXPECT_FALSE(host::find_chain(host::filter_table, "first"));
  EXPECT_EQ(host::delete_chain(host::filter_table, "first"), -host::error::noent);
  ASSERT_EQ(host::delete_rule(host::filter_table, host::forward_chain, 0), 0);
  ASSERT_EQ(host::delete_chain(host::filter_table, "third"), 0);
  // Index 0 again: deleting the jump to third moved the jump to fourth up into its place.
  ASSERT_EQ(host::delete_rule(host::filter_table, host::forward_chain, 0), 0);
  EXPECT_EQ(host::delete_chain(host::filter_table, "fourth"), -host::error::busy); // holds a rule

  // The jump from INPUT still leads to second, and nothing was counted anew.
  EXPECT_EQ(run(host::input_chain, 1), NF_DROP);
  // One packet before the deletions and one after them. The same two went on to second's rule.
  EXPECT_EQ(host::rule_counters(host::filter_table, host::input_chain, 0).packets, 2u);
  EXPECT_EQ(host::rule_counters(host::filter_table, "second", 0).packets, 2u);
  EXPECT_EQ(host::rule_counters(host::filter_table, "fourth", 0).packets, 0u);
}

// ---------------------------------------------------------------- modules

int init_result;
// Returns whatever the test put into init_result. The value stays from one test to the next, so
// each test sets it before it loads the module.
int fake_init() {
  note("init");
  return init_result;
}
void fake_exit() {
  note("exit");
}
module fake{.name = "fake", .init = fake_init, .exit = fake_exit, .refcnt = 0};

using modules = kernel_host;

// The second load is refused without running init again, and the second unload without running
// exit, so the events hold one of each.
TEST_F(modules, load_runs_init_and_unload_runs_exit) {
  init_result = 0;
  ASSERT_EQ(host::load(&fake), 0);
  EXPECT_TRUE(host::loaded(&fake));
  EXPECT_EQ(host::load(&fake), -host::error::exist);
  EXPECT_EQ(host::leftovers(), "module fake still loaded\n");
  EXPECT_EQ(host::unload(&fake), 0);
  EXPECT_FALSE(host::loaded(&fake));
  EXPECT_EQ(host::unload(&fake), -host::error::noent);
  EXPECT_EQ(events, (std::vector<std::string>{"init", "exit"}));
}

// The error from init is what load returns. Exit is not run for a module whose init failed, so
// init has to clean up after itself.
TEST_F(modules, failed_init_leaves_the_module_unloaded) {
  init_result = -host::error::inval;
  EXPECT_EQ(host::load(&fake), -host::error::inval);
  EXPECT_FALSE(host::loaded(&fake));
  EXPECT_EQ(host::unload(&fake), -host::error::noent);
  EXPECT_EQ(events, std::vector<std::string>{"init"});
}

// Uses the plain fixture, so the test registers the match itself and undoes it all at the end. The
// report gives one line for each kind of object, in a fixed order.
TEST_F(modules, leftovers_name_each_kind_of_object_left_behind) {
  init_result = 0;
  ASSERT_EQ(host::load(&fake), 0);
  sock *k = netlink_kernel_create(&init_net, protocol, 0, nullptr, nullptr, nullptr);
  ASSERT_EQ(xt_register_match(&probe_reg), 0);
  host::rule_spec r;
  r.matches = {probe(1)};
  ASSERT_EQ(host::append_rule(host::filter_table, host::input_chain, r), 0);
  {
    host::user_socket user(protocol, 0);
    EXPECT_EQ(host::leftovers(), "1 registered matches\n1 rules installed\n1 kernel sockets\n"
                                 "1 user sockets open\nmodule fake still loaded\n");
  }
  // The rule goes before the match it uses is unregistered, the same order as in the filter
  // fixture's teardown.
  ASSERT_EQ(host::flush(host::filter_table), 0);
  xt_unregister_match(&probe_reg);
  sock_release(k->sk_socket);
  ASSERT_EQ(host::unload(&fake), 0);
}

} // namespace
