// Netlink: kernel sockets by protocol, user sockets with a port, the
// sender's capabilities and joined groups, and a bounded receive queue.
//
// A user send runs the kernel socket's input synchronously in the sender's
// (process) context and frees the buffer once the input has returned. A
// broadcast delivers a copy of the buffer's data to every member of a group
// and takes the buffer over whatever happens.
//
// Any processor may broadcast, send and receive at once. One lock guards
// the sockets and their queues; a broadcast delivers to every member while
// holding it, so that each member receives the datagrams of all processors
// in the one order in which they were broadcast. A send runs the input
// without it, since the input may broadcast.
#include "kernel/internal.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Protocols are numbered 0 to 31.
constexpr int netlink_protocols = 32;
// A sleeping allocation: a user send runs in process context.
constexpr gfp_t gfp_kernel = 0xd0;
} // namespace

struct net {};
net init_net;

// The socket object behind a kernel socket.
struct socket {
  sock sk;
  int protocol;
  void (*input)(sk_buff *skb);
  module *owner;
};

struct kernel::user_socket::state {
  int protocol;
  kernel_cap_t caps;
  u32 port;
  u32 groups = 0;
  std::deque<kernel::datagram> queue;
  std::size_t limit = 64;
  std::size_t drops = 0;
  module *held = nullptr; // the module this socket keeps loaded
  bool attached = true;   // false once a boot has forgotten the socket
};

namespace {

// The name alone would mean the C library's socket function.
using kernel_socket_object = struct socket;
using user_state = kernel::user_socket::state;

struct netlink_state {
  std::mutex lock; // guards everything below and every user socket's state
  kernel_socket_object *kernel[netlink_protocols] = {};
  std::vector<user_state *> users;
  u32 next_port = 1;
};

inline netlink_state &nl() {
  static auto *const state = new netlink_state{};
  return *state;
}

kernel_socket_object *kernel_socket(int protocol) {
  if (protocol < 0 || protocol >= netlink_protocols)
    return nullptr;
  return nl().kernel[protocol];
}

// The group mask a receiver sees for a datagram sent to group `group`.
u32 group_mask(u32 group) {
  return group == 0 ? 0 : 1u << (group - 1);
}

// Queues a copy of the buffer's data on one receiver; false when its queue
// is full and the copy was dropped.
bool deliver(user_state &to, sk_buff *skb) {
  if (to.queue.size() >= to.limit) {
    ++to.drops;
    return false;
  }
  kernel::datagram d;
  d.data.assign(skb->data, skb->tail);
  d.src_pid = NETLINK_CB(skb).pid;
  d.src_groups = group_mask(NETLINK_CB(skb).dst_group);
  to.queue.push_back(std::move(d));
  kernel::note_activity();
  return true;
}

} // namespace

sock *netlink_kernel_create(net *net, int unit, unsigned int groups, void (*input)(sk_buff *skb),
                            mutex *cb_mutex, module *owner) {
  (void)groups; // every protocol offers 32 groups whatever is asked
  (void)cb_mutex;
  if (kernel::should_fail(kernel::service::netlink_kernel_create))
    return nullptr;
  if (net != &init_net || unit < 0 || unit >= netlink_protocols)
    return nullptr;
  const std::lock_guard hold(nl().lock);
  if (nl().kernel[unit] != nullptr)
    return nullptr; // the protocol is held by another kernel socket
  auto *s = new kernel_socket_object{};
  s->sk.sk_socket = s;
  s->protocol = unit;
  s->input = input;
  s->owner = owner;
  nl().kernel[unit] = s;
  return &s->sk;
}

void sock_release(struct socket *sock) {
  const std::lock_guard hold(nl().lock);
  if (sock == nullptr || kernel_socket(sock->protocol) != sock)
    kernel::panic("sock_release of a socket that is not open");
  nl().kernel[sock->protocol] = nullptr;
  delete sock;
}

int netlink_broadcast(sock *ssk, sk_buff *skb, u32 pid, u32 group, gfp_t allocation) {
  (void)allocation;
  if (skb == nullptr)
    kernel::panic("netlink_broadcast of no buffer");
  if (ssk == nullptr)
    kernel::panic("netlink_broadcast on a socket that is not open");
  const u32 mask = group >= 1 && group <= 32 ? group_mask(group) : 0;
  bool delivered = false;
  bool failed = false;
  {
    const std::lock_guard hold(nl().lock);
    if (kernel_socket(ssk->sk_socket->protocol) != ssk->sk_socket)
      kernel::panic("netlink_broadcast on a socket that is not open");
    const int protocol = ssk->sk_socket->protocol;
    for (user_state *u : nl().users) {
      if (u->protocol != protocol || u->port == pid || (u->groups & mask) == 0)
        continue;
      if (deliver(*u, skb))
        delivered = true;
      else
        failed = true;
    }
  }
  kfree_skb(skb);
  if (delivered)
    return 0;
  return failed ? -kernel::error::nobufs : -kernel::error::srch;
}

namespace kernel {

user_socket::user_socket(int protocol, kernel_cap_t caps) : state_(new state{}) {
  const std::lock_guard hold(nl().lock);
  state_->protocol = protocol;
  state_->caps = caps;
  state_->port = nl().next_port++;
  // Whether the socket holds a module is decided now, as the kernel does
  // when a process opens the socket.
  if (kernel_socket_object *k = kernel_socket(protocol); k != nullptr && k->owner != nullptr) {
    kernel::module_get(k->owner);
    state_->held = k->owner;
  }
  nl().users.push_back(state_);
}

user_socket::~user_socket() {
  const std::lock_guard hold(nl().lock);
  if (state_->attached) {
    auto &users = nl().users;
    users.erase(std::find(users.begin(), users.end(), state_));
    if (state_->held != nullptr)
      kernel::module_put(state_->held);
  }
  delete state_;
}

// As bind(2) does, the mask replaces the groups joined before.
int user_socket::bind_groups(u32 mask) {
  if (mask != 0 && !cap_raised(state_->caps, CAP_NET_ADMIN))
    return -kernel::error::perm;
  const std::lock_guard hold(nl().lock);
  state_->groups = mask;
  return 0;
}

int user_socket::send(std::span<const std::uint8_t> data) {
  void (*input)(sk_buff * skb) = nullptr;
  {
    const std::lock_guard hold(nl().lock);
    kernel_socket_object *k = state_->attached ? kernel_socket(state_->protocol) : nullptr;
    if (k == nullptr)
      return -kernel::error::connrefused;
    input = k->input;
  }
  const auto len = static_cast<unsigned int>(data.size());
  sk_buff *skb = __alloc_skb(len, gfp_kernel, 0, -1);
  if (skb == nullptr)
    return -kernel::error::nobufs;
  if (len > 0)
    std::memcpy(skb_put(skb, len), data.data(), len);
  NETLINK_CB(skb).pid = state_->port;
  NETLINK_CB(skb).dst_group = 0;
  NETLINK_CB(skb).eff_cap = state_->caps;
  if (input != nullptr)
    input(skb);
  kfree_skb(skb);
  return static_cast<int>(len);
}

std::optional<datagram> user_socket::recv() {
  const std::lock_guard hold(nl().lock);
  if (state_->queue.empty())
    return std::nullopt;
  datagram d = std::move(state_->queue.front());
  state_->queue.pop_front();
  return d;
}

std::size_t user_socket::queued() const {
  const std::lock_guard hold(nl().lock);
  return state_->queue.size();
}
std::size_t user_socket::drops() const {
  const std::lock_guard hold(nl().lock);
  return state_->drops;
}
void user_socket::set_queue_limit(std::size_t datagrams) {
  const std::lock_guard hold(nl().lock);
  state_->limit = datagrams;
}
u32 user_socket::port() const {
  return state_->port;
}

} // namespace kernel

namespace kernel {

// Forgets every socket. User sockets still open stay usable as objects but
// are no longer reachable; module references are not given back, since the
// module records start afresh at the next load.
void reset_netlink() {
  netlink_state &s = nl();
  const std::lock_guard hold(s.lock);
  for (kernel_socket_object *&k : s.kernel) {
    delete k;
    k = nullptr;
  }
  for (user_state *u : s.users) {
    u->attached = false;
    u->held = nullptr;
  }
  s.users.clear();
  s.next_port = 1;
}

std::string netlink_leftovers() {
  netlink_state &s = nl();
  const std::lock_guard hold(s.lock);
  const auto kernel = std::count_if(std::begin(s.kernel), std::end(s.kernel),
                                    [](const kernel_socket_object *k) { return k != nullptr; });
  std::string out;
  if (kernel > 0)
    out += std::to_string(kernel) + " kernel sockets\n";
  if (!s.users.empty())
    out += std::to_string(s.users.size()) + " user sockets open\n";
  return out;
}

} // namespace kernel
