// The kernel's packet queue on real packets: each test moves into a network
// namespace of its own (gone when the process ends), queues loopback UDP
// with iptables rules there, and checks what the queue reads and what the
// receiving socket gets after the verdicts. Needs root.
#include "daemon/queue/nfqueue.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t ipv6_protocol = 0x86dd;

// One row of the kernel's table of bound queues.
struct queue_row {
  unsigned waiting = 0; // packets queued and not yet answered
  unsigned copy_mode = 0;
  unsigned copy_range = 0;
};

std::map<unsigned, queue_row> queue_table() {
  std::map<unsigned, queue_row> rows;
  std::ifstream table("/proc/net/netfilter/nfnetlink_queue");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    unsigned queue = 0, port = 0;
    queue_row row;
    if (fields >> queue >> port >> row.waiting >> row.copy_mode >> row.copy_range)
      rows[queue] = row;
  }
  return rows;
}

// Waits until `count` packets wait in `queue`, for at most two seconds.
bool wait_until_queued(unsigned queue, unsigned count) {
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (queue_table()[queue].waiting >= count)
      return true;
  }
  return false;
}

bool run(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class socket_fd {
public:
  explicit socket_fd(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {}
  ~socket_fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  socket_fd(const socket_fd &) = delete;
  socket_fd &operator=(const socket_fd &) = delete;
  [[nodiscard]] int get() const { return fd_; }

private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A UDP socket bound to 127.0.0.1:port.
std::unique_ptr<socket_fd> listener(std::uint16_t port) {
  auto socket = std::make_unique<socket_fd>(AF_INET);
  const sockaddr_in address = loopback(port);
  if (::bind(socket->get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  return socket;
}

// Sends one datagram of one byte, `tag`, to 127.0.0.1:port.
void send_tag(std::uint16_t port, std::uint8_t tag) {
  socket_fd sender(AF_INET);
  const sockaddr_in address = loopback(port);
  ASSERT_EQ(::sendto(sender.get(), &tag, 1, 0, reinterpret_cast<const sockaddr *>(&address),
                     sizeof address),
            1);
}

// The tags of the datagrams that reach `socket` within a short wait.
std::vector<int> tags_received(const socket_fd &socket) {
  std::vector<int> tags;
  pollfd ready{socket.get(), POLLIN, 0};
  while (::poll(&ready, 1, 200) > 0) {
    std::uint8_t tag = 0;
    if (::recv(socket.get(), &tag, 1, 0) != 1)
      break;
    tags.push_back(tag);
  }
  return tags;
}

// The tag of a queued one-byte UDP datagram: the byte after its headers.
int tag_of(const veskorind::queued_packet &packet) {
  const std::size_t header = (packet.network[0] & 0x0f) * 4u;
  return packet.network.size() > header + 8 ? packet.network[header + 8] : -1;
}

// What the test keeps of a queued packet.
struct seen {
  std::uint16_t queue;
  veskorind::hook from;
  std::uint16_t protocol;
  int tag;
  std::size_t copied;
  std::string in, out; // the interfaces' names
};

// Reads the queue until `count` packets came (two seconds at most),
// answering each by `decide`.
template <class Decide>
std::vector<seen> answer(veskorind::packet_queue &queue, std::size_t count, Decide decide) {
  std::vector<seen> packets;
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       packets.size() < count && std::chrono::steady_clock::now() < deadline;) {
    pollfd ready{queue.fd(), POLLIN, 0};
    (void)::poll(&ready, 1, 100);
    std::vector<veskorind::verdict> verdicts;
    for (const veskorind::queued_packet &packet : queue.receive()) {
      packets.push_back({packet.queue, packet.from, packet.protocol, tag_of(packet),
                         packet.network.size(), std::string(packet.in_interface),
                         std::string(packet.out_interface)});
      verdicts.push_back(decide(packets.back()));
    }
    queue.send_verdicts(verdicts);
  }
  return packets;
}

// Moves the test into a network namespace of its own with loopback up and
// the iptables rules given; skips where that cannot be done.
class nfqueue_test : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: makes a network namespace and binds the kernel's packet queue";
    if (::unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "network namespaces unavailable: " << std::strerror(errno);
    ASSERT_TRUE(run("ip link set lo up"));
  }

  // Installs `rule` with `command` (iptables or ip6tables); skips when the
  // kernel or the command cannot queue packets.
  void queue_rule(const std::string &command, const std::string &rule) {
    if (!run(command + " -w -A " + rule))
      GTEST_SKIP() << command << " cannot install an NFQUEUE rule here (" << rule << ")";
  }
};

TEST_F(nfqueue_test, packets_carry_their_queue_and_hook_and_verdicts_reach_the_receiver) {
  queue_rule("iptables", "OUTPUT -o lo -p udp --dport 7001 -j NFQUEUE --queue-num 5");
  queue_rule("iptables", "INPUT -i lo -p udp --dport 7002 -j NFQUEUE --queue-num 6");
  // One verdict message for each run of equal verdicts of a queue.
  struct batch_case {
    std::uint64_t messages_5; // two accepted packets
    std::uint64_t messages_6; // accept 0 1 2, drop 3 4, accept 5
  };
  for (const batch_case &test : {batch_case{1, 3}}) {
    const std::uint16_t numbers[] = {6, 5};
    auto queue = veskorind::open_kernel_queue(numbers);
    for (const auto &[number, row] : queue_table()) {
      EXPECT_EQ(row.copy_mode, 2u) << "queue " << number << " copies packets";
      EXPECT_EQ(row.copy_range, veskorind::copy_range) << "queue " << number;
    }
    auto out = listener(7001);
    auto in = listener(7002);
    for (std::uint8_t tag = 0; tag < 6; ++tag)
      send_tag(7002, tag);
    for (std::uint8_t tag = 10; tag < 12; ++tag)
      send_tag(7001, tag);
    // All eight wait before the first read, so that a receive() with
    // batched reads sees the runs whole.
    ASSERT_TRUE(wait_until_queued(6, 6) && wait_until_queued(5, 2));

    const auto packets = answer(*queue, 8, [](const seen &packet) {
      return packet.tag == 3 || packet.tag == 4 ? veskorind::verdict::drop
                                                : veskorind::verdict::accept;
    });
    ASSERT_EQ(packets.size(), 8u);
    for (const seen &packet : packets) {
      EXPECT_EQ(packet.protocol, veskorind::protocol_ipv4);
      EXPECT_EQ(packet.copied, 29u) << "an IPv4 header, a UDP header and one byte";
      EXPECT_EQ(packet.from, packet.queue == 5 ? veskorind::hook::output : veskorind::hook::input)
          << "tag " << packet.tag;
      EXPECT_EQ(packet.queue, packet.tag >= 10 ? 5 : 6) << "tag " << packet.tag;
      EXPECT_EQ(packet.in, packet.queue == 5 ? "" : "lo") << "tag " << packet.tag;
      EXPECT_EQ(packet.out, packet.queue == 5 ? "lo" : "") << "tag " << packet.tag;
    }
    EXPECT_EQ(tags_received(*in), (std::vector<int>{0, 1, 2, 5}));
    EXPECT_EQ(tags_received(*out), (std::vector<int>{10, 11}));
    EXPECT_EQ(queue->counters(6).packets, 6u);
    EXPECT_EQ(queue->counters(5).packets, 2u);
    EXPECT_EQ(queue->counters(6).messages, test.messages_6);
    EXPECT_EQ(queue->counters(5).messages, test.messages_5);
    EXPECT_EQ(queue->enobufs(), 0u);
    EXPECT_EQ(queue->counters(6).unfiltered, 0u);
    EXPECT_EQ(queue->counters(9).packets, 0u) << "a queue not bound counts nothing";
    EXPECT_EQ(queue->counters(6).found_full, 0u);
    EXPECT_GE(queue->counters(6).full_checks, 1u) << "looked before the first verdicts";
    EXPECT_TRUE(queue->receive().empty());
  }
}

TEST_F(nfqueue_test, ipv6_packets_carry_their_protocol) {
  queue_rule("ip6tables", "INPUT -i lo -p udp --dport 7003 -j NFQUEUE --queue-num 5");
  const std::uint16_t numbers[] = {5};
  auto queue = veskorind::open_kernel_queue(numbers);
  socket_fd receiver(AF_INET6);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(7003);
  address.sin6_addr = in6addr_loopback;
  if (::bind(receiver.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    GTEST_SKIP() << "no IPv6 loopback: " << std::strerror(errno);
  const std::uint8_t tag = 1;
  ASSERT_EQ(::sendto(receiver.get(), &tag, 1, 0, reinterpret_cast<const sockaddr *>(&address),
                     sizeof address),
            1);
  const auto packets = answer(*queue, 1, [](const seen &) { return veskorind::verdict::accept; });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].protocol, ipv6_protocol);
  EXPECT_EQ(packets[0].from, veskorind::hook::input);
}

TEST_F(nfqueue_test, a_queue_bound_elsewhere_is_refused_and_the_rest_undone) {
  queue_rule("iptables", "INPUT -i lo -p udp --dport 7001 -j NFQUEUE --queue-num 7");
  const std::uint16_t held[] = {7};
  const std::uint16_t both[] = {8, 7};
  const std::uint16_t spare[] = {8};
  auto first = veskorind::open_kernel_queue(held);
  for (const auto numbers :
       {std::span<const std::uint16_t>(held), std::span<const std::uint16_t>(both)}) {
    try {
      (void)veskorind::open_kernel_queue(numbers);
      ADD_FAILURE() << "a second socket bound queue 7";
    } catch (const std::runtime_error &error) {
      EXPECT_STREQ(error.what(), "queue 7 is bound by another process");
    }
  }
  EXPECT_FALSE(queue_table().contains(8)) << "queue 8 was unbound after the failure";
  EXPECT_NO_THROW((void)veskorind::open_kernel_queue(spare));
  first.reset();
  EXPECT_FALSE(queue_table().contains(7));
  EXPECT_NO_THROW((void)veskorind::open_kernel_queue(held));
}

// A queue left to fill up lets what overflows through unfiltered; the
// kernel counts none of it, and the queue's look at the kernel's table
// before the verdicts finds it full.
TEST_F(nfqueue_test, a_queue_found_full_is_counted_and_what_overflows_passes) {
  queue_rule("iptables", "INPUT -i lo -p udp --dport 7004 -j NFQUEUE --queue-num 4");
  // As long as one receive() reads, so that one read takes the queue whole.
  constexpr std::uint32_t queue_length = veskorind::max_batch;
  const std::uint16_t numbers[] = {4};
  auto queue =
      veskorind::open_kernel_queue(numbers, veskorind::queue_binding{.length = queue_length});
  auto in = listener(7004);
  const int room = 8 << 20;
  ASSERT_EQ(::setsockopt(in->get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
  constexpr unsigned sent = queue_length + 76;
  for (unsigned tag = 0; tag < sent; ++tag)
    send_tag(7004, static_cast<std::uint8_t>(tag));
  ASSERT_TRUE(wait_until_queued(4, queue_length));
  const std::size_t overflowed = tags_received(*in).size();
  EXPECT_EQ(overflowed, sent - queue_length) << "passed unfiltered";

  const std::size_t read = queue->receive().size();
  ASSERT_EQ(read, queue_length);
  queue->send_verdicts(std::vector<veskorind::verdict>(read, veskorind::verdict::accept));
  EXPECT_EQ(tags_received(*in).size(), queue_length);
  const veskorind::queue_counters counters = queue->counters(4);
  EXPECT_EQ(counters.packets, queue_length);
  EXPECT_EQ(counters.full_checks, 1u);
  EXPECT_EQ(counters.found_full, 1u);
  EXPECT_EQ(counters.unfiltered, 0u) << "no id was skipped: the overflow took none";
  EXPECT_EQ(counters.kernel_dropped, 0u) << "a fail-open queue drops nothing";
}

TEST_F(nfqueue_test, closing_accepts_what_waits_and_bypass_lets_traffic_through) {
  queue_rule("iptables", "INPUT -i lo -p udp --dport 7002 -j NFQUEUE --queue-num 3 --queue-bypass");
  auto in = listener(7002);
  {
    const std::uint16_t numbers[] = {3};
    auto queue = veskorind::open_kernel_queue(numbers);
    send_tag(7002, 1);
    send_tag(7002, 2);
    ASSERT_TRUE(wait_until_queued(3, 2));
    ASSERT_EQ(queue->receive().size(), 2u) << "read, left without verdicts";
    send_tag(7002, 3);
    ASSERT_TRUE(wait_until_queued(3, 3)) << "one more waiting on the socket";
  }
  EXPECT_EQ(tags_received(*in), (std::vector<int>{1, 2, 3})) << "all accepted on closing";
  EXPECT_FALSE(queue_table().contains(3));
  send_tag(7002, 4);
  EXPECT_EQ(tags_received(*in), (std::vector<int>{4})) << "no queue bound: bypass";
}

TEST_F(nfqueue_test, a_full_queue_passes_or_drops_its_overflow_as_bound) {
  queue_rule("iptables", "INPUT -i lo -p udp --dport 7002 -j NFQUEUE --queue-num 4");
  auto in = listener(7002);
  for (bool fail_open : {true, false}) {
    SCOPED_TRACE(fail_open ? "fail-open" : "fail-closed");
    const std::uint16_t numbers[] = {4};
    auto queue = veskorind::open_kernel_queue(
        numbers, veskorind::queue_binding{.fail_open = fail_open, .length = 2});
    for (std::uint8_t tag = 1; tag <= 5; ++tag)
      send_tag(7002, tag);
    ASSERT_TRUE(wait_until_queued(4, 2));
    // The two that fit wait for the daemon; the other three found the
    // queue full.
    EXPECT_EQ(tags_received(*in), fail_open ? (std::vector<int>{3, 4, 5}) : std::vector<int>{});
    EXPECT_EQ(queue_table()[4].waiting, 2u);
    const auto packets = answer(*queue, 2, [](const seen &) { return veskorind::verdict::accept; });
    EXPECT_EQ(packets.size(), 2u);
    EXPECT_EQ(tags_received(*in), (std::vector<int>{1, 2}));
  }
}

} // namespace
