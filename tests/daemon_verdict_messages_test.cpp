// The verdict messages the kernel's queue sends, read back from the bytes
// that would go to its socket: which runs a batch makes, the message of
// each, how they fill datagrams, and how a failed send is tried again or
// ends the daemon.
#include "daemon/queue/verdict_messages.hpp"

// The C library's network headers before the kernel's, which then leave
// out what the C library already defines.
#include <arpa/inet.h>

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <vector>

namespace {

using veskorind::verdict;
using veskorind::verdict_run;
constexpr verdict A = verdict::accept, D = verdict::drop;

// One verdict message as read back.
struct message {
  int type = 0; // NFQNL_MSG_VERDICT or NFQNL_MSG_VERDICT_BATCH
  std::uint16_t queue = 0;
  std::uint32_t id = 0;
  std::uint32_t decision = 0;
  friend bool operator==(const message &, const message &) = default;
  friend std::ostream &operator<<(std::ostream &out, const message &m) {
    return out << "{type " << m.type << ", queue " << m.queue << ", id " << m.id << ", verdict "
               << m.decision << "}";
  }
};

// A plain verdict decides the one packet it names, while a batch verdict decides the waiting
// packets of its queue up to the id it carries. A run must therefore end where the verdict
// changes.
constexpr int single = NFQNL_MSG_VERDICT, batch = NFQNL_MSG_VERDICT_BATCH;

// A port that keeps every datagram and answers each send with the next of
// `results` (0 once they run out).
class recording_port final : public veskorind::datagram_port {
public:
  // Errors are taken from the front of `results`, and a datagram is copied only when the answer is
  // 0. So `datagrams` is what got through, while `attempts` also counts the sends that failed.
  int send(std::span<const std::uint8_t> datagram) override {
    ++attempts;
    int result = 0;
    if (!results.empty()) {
      result = results.front();
      results.pop_front();
    }
    if (result == 0)
      datagrams.emplace_back(datagram.begin(), datagram.end());
    return result;
  }
  void wait_for_room() override { ++waits; }

  std::deque<int> results;
  std::vector<std::vector<std::uint8_t>> datagrams;
  int attempts = 0;
  int waits = 0;
};

// mnl_attr_parse calls this for each attribute, and MNL_CB_OK lets it go on to the next. A message
// without a full verdict header keeps id 0, which matches no expected message, since the ids in
// these tests start at 1.
int verdict_attribute(const nlattr *attribute, void *data) {
  if (mnl_attr_get_type(attribute) == NFQA_VERDICT_HDR &&
      mnl_attr_get_payload_len(attribute) >= sizeof(nfqnl_msg_verdict_hdr)) {
    auto *found = static_cast<message *>(data);
    nfqnl_msg_verdict_hdr header;
    std::memcpy(&header, mnl_attr_get_payload(attribute), sizeof header);
    found->id = ntohl(header.id);
    found->decision = ntohl(header.verdict);
  }
  return MNL_CB_OK;
}

std::vector<message> messages_of(const std::vector<std::uint8_t> &datagram) {
  std::vector<message> found;
  int remaining = static_cast<int>(datagram.size());
  // mnl_nlmsg_next takes each message's aligned length off `remaining`, and mnl_nlmsg_ok stops the
  // walk at a cut-off message. Bytes left over thus show as a nonzero count after the loop.
  for (auto *header = reinterpret_cast<const nlmsghdr *>(datagram.data());
       mnl_nlmsg_ok(header, remaining); header = mnl_nlmsg_next(header, &remaining)) {
    // The type's high byte names the netfilter subsystem and its low byte the message: 0x0301 is a
    // plain verdict of the queue subsystem, 0x0303 a batch one.
    EXPECT_EQ(header->nlmsg_type >> 8, NFNL_SUBSYS_QUEUE);
    const auto *family = static_cast<const nfgenmsg *>(mnl_nlmsg_get_payload(header));
    message m{.type = header->nlmsg_type & 0xff, .queue = ntohs(family->res_id)};
    EXPECT_GE(mnl_attr_parse(header, sizeof(nfgenmsg), verdict_attribute, &m), MNL_CB_STOP);
    found.push_back(m);
  }
  EXPECT_EQ(remaining, 0) << "a datagram holds whole messages only";
  return found;
}

std::vector<message> all_messages(const recording_port &port) {
  std::vector<message> found;
  for (const auto &datagram : port.datagrams)
    for (const message &m : messages_of(datagram))
      found.push_back(m);
  return found;
}

// The messages a batch of (queue, verdict) gets; ids count on per queue.
std::vector<message> messages_for(const std::vector<std::pair<std::uint16_t, verdict>> &batch) {
  std::vector<veskorind::queued_packet> packets;
  std::vector<verdict> verdicts;
  std::map<std::uint16_t, std::uint32_t> ids;
  for (auto [queue, decision] : batch) {
    packets.push_back(veskorind::queued_packet{.queue = queue, .id = ++ids[queue], .network = {}});
    verdicts.push_back(decision);
  }
  recording_port port;
  veskorind::verdict_writer writer(port);
  for (const verdict_run &run : veskorind::verdict_runs(packets, verdicts))
    writer.put(run);
  writer.flush();
  EXPECT_LE(port.datagrams.size(), 1u) << "a small batch goes in one datagram";
  return all_messages(port);
}

TEST(daemon_verdict_messages_test, each_run_of_a_queue_is_one_message) {
  struct batch_case {
    const char *what;
    std::vector<std::pair<std::uint16_t, verdict>> packets; // queue, verdict
    std::vector<message> messages;
  };
  // Messages come in the order in which runs end. In the case where one queue's run ends while
  // another's goes on, queue 1's drop ends at the fourth packet and queue 0's accept at the fifth;
  // the runs still open after the batch follow, queue 0's before queue 1's.
  const batch_case cases[] = {
      {"one verdict", {{0, A}, {0, A}, {0, A}}, {{batch, 0, 3, NF_ACCEPT}}},
      {"a run of one is a plain verdict", {{4, D}}, {{single, 4, 1, NF_DROP}}},
      {"verdicts change",
       {{0, A}, {0, D}, {0, D}, {0, A}},
       {{single, 0, 1, NF_ACCEPT}, {batch, 0, 3, NF_DROP}, {single, 0, 4, NF_ACCEPT}}},
      // Each queue numbers its own packets: queue 1's between two of queue
      // 0's do not end queue 0's run.
      {"queues alternate",
       {{0, A}, {1, A}, {1, A}, {0, A}},
       {{batch, 0, 2, NF_ACCEPT}, {batch, 1, 2, NF_ACCEPT}}},
      {"a queue's run ends while another's goes on",
       {{0, A}, {1, D}, {0, A}, {1, A}, {0, D}},
       {{single, 1, 1, NF_DROP},
        {batch, 0, 2, NF_ACCEPT},
        {single, 0, 3, NF_DROP},
        {single, 1, 2, NF_ACCEPT}}},
      {"empty batch", {}, {}},
  };
  for (const batch_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(messages_for(c.packets), c.messages);
  }
}

TEST(daemon_verdict_messages_test, messages_fill_datagrams_in_order_up_to_their_size) {
  recording_port port;
  veskorind::verdict_writer writer(port);
  std::vector<message> expected;
  for (std::uint32_t id = 1; id <= 5000; ++id) {
    const verdict decision = id % 2 ? A : D;
    writer.put(verdict_run{.queue = 7, .last_id = id, .decision = decision, .packets = 1});
    expected.push_back({single, 7, id, static_cast<std::uint32_t>(decision)});
  }
  EXPECT_TRUE(port.datagrams.size() >= 2) << "sent as the datagram filled";
  writer.flush();
  writer.flush();
  EXPECT_EQ(all_messages(port), expected);
  EXPECT_EQ(port.datagrams.size(), 3u);
  for (const auto &datagram : port.datagrams)
    EXPECT_LE(datagram.size(), veskorind::verdict_datagram_bytes);
}

TEST(daemon_verdict_messages_test, a_failed_send_is_tried_again_or_ends_with_its_error) {
  constexpr int attempts = veskorind::send_attempts;
  struct send_case {
    const char *what;
    std::deque<int> results;
    bool sent;
    int attempts;
    int waits;
    int error; // what the thrown error says, when not sent
  };
  std::deque<int> no_room(attempts, ENOBUFS);
  const send_case cases[] = {
      {"sent at once", {}, true, 1, 0, 0},
      {"interrupted: again at once", {EINTR, EINTR}, true, 3, 0, 0},
      {"no room for a moment: again after waiting", {EAGAIN, ENOBUFS}, true, 3, 2, 0},
      {"room at the last attempt", std::deque<int>(attempts - 1, EAGAIN), true, attempts,
       attempts - 1, 0},
      {"never room", no_room, false, attempts, attempts - 1, ENOBUFS},
      {"a closed socket", {EBADF}, false, 1, 0, EBADF},
      {"refused", {EAGAIN, EPERM}, false, 2, 1, EPERM},
  };
  const std::vector<std::uint8_t> datagram(32, 0);
  for (const send_case &c : cases) {
    SCOPED_TRACE(c.what);
    recording_port port;
    port.results = c.results;
    try {
      veskorind::send_with_retry(port, datagram, "cannot send verdicts");
      EXPECT_TRUE(c.sent);
    } catch (const std::system_error &error) {
      EXPECT_FALSE(c.sent);
      EXPECT_EQ(error.code().value(), c.error);
      EXPECT_EQ(std::string(error.what()),
                "cannot send verdicts: " + std::generic_category().message(c.error));
    }
    EXPECT_EQ(port.attempts, c.attempts);
    EXPECT_EQ(port.waits, c.waits);
    EXPECT_EQ(port.datagrams.size(), c.sent ? 1u : 0u);
  }
}

TEST(daemon_verdict_messages_test, a_writer_whose_send_fails_throws_and_starts_afresh) {
  recording_port port;
  port.results = {EBADF};
  veskorind::verdict_writer writer(port);
  writer.put(verdict_run{.queue = 0, .last_id = 1, .decision = A, .packets = 1});
  EXPECT_THROW(writer.flush(), std::system_error);
  writer.put(verdict_run{.queue = 0, .last_id = 2, .decision = D, .packets = 1});
  writer.flush();
  EXPECT_EQ(all_messages(port), (std::vector<message>{{single, 0, 2, NF_DROP}}));
}

} // namespace
