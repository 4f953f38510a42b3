// Netlink: kernel sockets by protocol, user sockets, groups, broadcasts and
// the input run in the sender's context.
#include "tests/kernel_bed.hpp"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using kernel_netlink = kernel_test;

// Exercises netlink delivery in both directions: broadcasts from a kernel socket into the queues
// of user sockets, and sends from a user socket into the kernel socket's input function. That
// input, record_input, stores what it saw in the shared inputs vector, which a test must clear
// before it counts. The tests open a kernel socket for the protocol and release it at their end,
// because a protocol takes one at a time. Comparing the live object count before and after shows
// that buffers are consumed on success and on failure.
struct input_seen {
  std::vector<std::uint8_t> data;
  u32 pid, dst_group;
  kernel_cap_t caps;
  bool bottom_half;
  std::size_t live_objects;
};
std::vector<input_seen> inputs;

void record_input(sk_buff *skb) {
  inputs.push_back({std::vector<std::uint8_t>(skb->data, skb->tail), NETLINK_CB(skb).pid,
                    NETLINK_CB(skb).dst_group, NETLINK_CB(skb).eff_cap, kernel::in_bottom_half(),
                    kernel::memory().live_objects});
}

TEST_F(kernel_netlink, protocol_held_by_a_kernel_socket_is_refused) {
  sock *first = netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->sk_socket, nullptr);
  EXPECT_EQ(netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, nullptr), nullptr);
  EXPECT_EQ(kernel::leftovers(), "1 kernel sockets\n");

  sock_release(first->sk_socket);
  kernel::fail_next(kernel::service::netlink_kernel_create, 1);
  EXPECT_EQ(netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, nullptr), nullptr);
  sock *again = netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, nullptr);
  ASSERT_NE(again, nullptr);
  sock_release(again->sk_socket);
}

TEST_F(kernel_netlink, broadcast_reaches_the_groups_members_only) {
  sock *k = netlink_kernel_create(&init_net, protocol, 0, nullptr, nullptr, nullptr);
  kernel::user_socket member(protocol, net_admin), other_group(protocol, net_admin),
      not_joined(protocol, net_admin), other_protocol(protocol + 1, net_admin);
  ASSERT_EQ(member.bind_groups(1), 0);
  ASSERT_EQ(other_group.bind_groups(2), 0);
  ASSERT_EQ(other_protocol.bind_groups(1), 0);
  const std::size_t live = kernel::memory().live_objects;

  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
  EXPECT_EQ(netlink_broadcast(k, buffer_of(bytes), 0, 1, GFP_ATOMIC), 0);
  EXPECT_EQ(kernel::memory().live_objects, live);
  const auto got = member.recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, bytes);
  EXPECT_EQ(got->src_pid, 0u);
  EXPECT_EQ(got->src_groups, 0u);
  EXPECT_EQ(other_group.queued() + not_joined.queued() + other_protocol.queued(), 0u);

  // The excluded port, and a group nobody joined: nobody receives, and the
  // buffer is consumed all the same.
  EXPECT_EQ(netlink_broadcast(k, buffer_of(bytes), member.port(), 1, GFP_ATOMIC),
            -kernel::error::srch);
  EXPECT_EQ(netlink_broadcast(k, buffer_of(bytes), 0, 3, GFP_ATOMIC), -kernel::error::srch);
  EXPECT_EQ(member.queued(), 0u);
  EXPECT_EQ(kernel::memory().live_objects, live);
  sock_release(k->sk_socket);
}

TEST_F(kernel_netlink, full_receive_queue_drops_and_counts) {
  sock *k = netlink_kernel_create(&init_net, protocol, 0, nullptr, nullptr, nullptr);
  kernel::user_socket full(protocol, net_admin), roomy(protocol, net_admin);
  ASSERT_EQ(full.bind_groups(1), 0);
  full.set_queue_limit(1);
  const std::size_t live = kernel::memory().live_objects;

  EXPECT_EQ(netlink_broadcast(k, buffer_of({1}), 0, 1, GFP_ATOMIC), 0);
  EXPECT_EQ(netlink_broadcast(k, buffer_of({2}), 0, 1, GFP_ATOMIC), -kernel::error::nobufs);
  ASSERT_EQ(roomy.bind_groups(1), 0);
  EXPECT_EQ(netlink_broadcast(k, buffer_of({3}), 0, 1, GFP_ATOMIC), 0);
  EXPECT_EQ(full.queued(), 1u);
  EXPECT_EQ(full.drops(), 2u);
  EXPECT_EQ(full.recv()->data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(roomy.recv()->data, std::vector<std::uint8_t>{3});
  EXPECT_EQ(roomy.drops(), 0u);
  EXPECT_EQ(kernel::memory().live_objects, live);
  sock_release(k->sk_socket);
}

TEST_F(kernel_netlink, joining_a_group_needs_net_admin) {
  sock *k = netlink_kernel_create(&init_net, protocol, 0, nullptr, nullptr, nullptr);
  kernel::user_socket plain(protocol, 0);
  EXPECT_EQ(plain.bind_groups(1), -kernel::error::perm);
  EXPECT_EQ(plain.bind_groups(0), 0);
  EXPECT_EQ(netlink_broadcast(k, buffer_of({1}), 0, 1, GFP_ATOMIC), -kernel::error::srch);
  EXPECT_EQ(plain.queued(), 0u);
  sock_release(k->sk_socket);
}

TEST_F(kernel_netlink, send_runs_the_input_synchronously_and_frees_the_buffer) {
  inputs.clear();
  kernel::user_socket sender(protocol, net_admin | 1u);
  const std::vector<std::uint8_t> bytes{9, 8, 7};
  EXPECT_EQ(sender.send(bytes), -kernel::error::connrefused);

  sock *k = netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, nullptr);
  const std::size_t live = kernel::memory().live_objects;
  EXPECT_EQ(sender.send(bytes), 3);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].data, bytes);
  EXPECT_EQ(inputs[0].pid, sender.port());
  EXPECT_NE(sender.port(), 0u);
  EXPECT_EQ(inputs[0].caps, net_admin | 1u);
  EXPECT_EQ(inputs[0].dst_group, 0u);
  EXPECT_FALSE(inputs[0].bottom_half);
  EXPECT_GT(inputs[0].live_objects, live); // the buffer lives while the input runs
  EXPECT_EQ(kernel::memory().live_objects, live);

  kernel::fail_next(kernel::service::alloc_skb, 1);
  EXPECT_EQ(sender.send(bytes), -kernel::error::nobufs);
  EXPECT_EQ(inputs.size(), 1u);
  sock_release(k->sk_socket);
}

// The callbacks start out null because owner_init needs the address of this object; the test fills
// them in before loading.
module socket_owner{.name = "owner", .init = nullptr, .exit = nullptr, .refcnt = 0};
sock *owner_sk;

int owner_init() {
  owner_sk = netlink_kernel_create(&init_net, protocol, 0, record_input, nullptr, &socket_owner);
  return owner_sk != nullptr ? 0 : -kernel::error::inval;
}
void owner_exit() {
  sock_release(owner_sk->sk_socket);
}

TEST_F(kernel_netlink, open_user_socket_holds_the_module_of_its_kernel_socket) {
  socket_owner.init = owner_init;
  socket_owner.exit = owner_exit;
  kernel::user_socket before(protocol, 0); // opened while no kernel socket served the protocol
  ASSERT_EQ(kernel::load(&socket_owner), 0);
  {
    kernel::user_socket user(protocol, 0);
    EXPECT_EQ(kernel::unload(&socket_owner), -kernel::error::busy);
    EXPECT_TRUE(kernel::loaded(&socket_owner));
  }
  EXPECT_EQ(kernel::unload(&socket_owner), 0);
  EXPECT_FALSE(kernel::loaded(&socket_owner));
}

} // namespace

// ---------------------------------------------------------------- processors

namespace {

// Processors broadcast at once; both members receive the same sequence,
// in which each processor's datagrams stand in the order it sent them.
TEST_F(kernel_netlink, broadcasts_from_several_processors_reach_every_member_in_one_order) {
  constexpr unsigned int processors = 4, per_processor = 300;
  sock *k = netlink_kernel_create(&init_net, protocol, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(k, nullptr);
  kernel::user_socket a(protocol, net_admin), b(protocol, net_admin);
  for (kernel::user_socket *member : {&a, &b}) {
    member->set_queue_limit(processors * per_processor);
    ASSERT_EQ(member->bind_groups(1), 0);
  }
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < processors; ++t)
    threads.emplace_back([k, t] {
      const kernel::processor cpu;
      for (unsigned int i = 0; i < per_processor; ++i)
        (void)netlink_broadcast(
            k,
            buffer_of({static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i >> 8),
                       static_cast<std::uint8_t>(i)}),
            0, 1, GFP_ATOMIC);
    });
  for (std::thread &t : threads)
    t.join();
  std::vector<std::vector<std::uint8_t>> seen_by_a, seen_by_b;
  while (auto d = a.recv())
    seen_by_a.push_back(d->data);
  while (auto d = b.recv())
    seen_by_b.push_back(d->data);
  EXPECT_EQ(seen_by_a, seen_by_b);
  ASSERT_EQ(seen_by_a.size(), processors * per_processor);
  std::vector<unsigned int> next(processors, 0);
  for (const auto &d : seen_by_a) {
    const unsigned int t = d[0];
    EXPECT_EQ(static_cast<unsigned int>(d[1] << 8 | d[2]), next[t]++) << "processor " << t;
  }
  sock_release(k->sk_socket);
}

} // namespace
