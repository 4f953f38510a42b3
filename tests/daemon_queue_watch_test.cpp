// What the daemon tells the operator of its queues: a queue that receives
// nothing, packets the kernel let through without a verdict, the socket's
// overruns; in the log, in status and in the stop lines. On the fake
// clock, one step at a time.
#include "daemon_bed.hpp"

#include "daemon/core/queue_watch.hpp"
#include "daemon/sockets/status_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using daemon_bed::bed;
using daemon_bed::fake_queue;
using daemon_bed::packet_input;
using daemon_bed::queue_record;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t start = 1'000 * second;

constexpr const char *accept_all = "*filter\n"
                                   ":INPUT ACCEPT [0:0]\n"
                                   ":FORWARD ACCEPT [0:0]\n"
                                   ":OUTPUT ACCEPT [0:0]\n"
                                   "COMMIT\n";

std::string quiet_line(int queue) {
  return "warning: queue " + std::to_string(queue) +
         " has received no packet for 10 s: is an NFQUEUE rule sending packets to it? (see "
         "/usr/share/doc/veskorin/README.md)";
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line.substr(line.find(' ') + 1)); // without the time
  return lines;
}

// A watch of its own on a fake queue, its log kept.
struct watch_bed {
  explicit watch_bed(std::vector<std::uint16_t> queues, bool quiet = true) {
    watch.start(queues, start, quiet);
  }
  void packet(std::uint16_t queue, std::int64_t at) {
    const veskorind::queued_packet packets[] = {{.queue = queue, .id = 1, .network = {}}};
    watch.received(packets, at);
  }
  std::vector<std::string> tend(std::int64_t at) {
    watch.tend(queue, at);
    std::vector<std::string> lines = lines_of(out.str());
    out.str("");
    return lines;
  }

  std::ostringstream out;
  veskorind::logger log{out};
  veskorind::queue_watch watch{log};
  queue_record record;
  fake_queue queue{record};
};

TEST(daemon_queue_watch_test, a_quiet_queue_is_logged_after_ten_seconds_and_once_a_minute_at_most) {
  watch_bed b({0, 1});
  const std::vector<std::string> none;
  EXPECT_EQ(b.watch.next_deadline(), start + 10 * second);
  EXPECT_EQ(b.tend(start + 10 * second - 1), none);
  // Queue 1 gets packets every 5 s throughout and is never quiet.
  for (std::int64_t at = 5; at <= 200; at += 5)
    b.packet(1, start + at * second);
  EXPECT_EQ(b.tend(start + 10 * second), std::vector{quiet_line(0)});
  EXPECT_EQ(b.tend(start + 40 * second), none) << "once for each quiet spell";
  // A packet at 45 s ends the spell; the next comes 10 s after it, but not
  // before a minute has passed since the last line.
  b.packet(0, start + 45 * second);
  EXPECT_EQ(b.watch.next_deadline(), start + 70 * second);
  EXPECT_EQ(b.tend(start + 70 * second - 1), none);
  EXPECT_EQ(b.tend(start + 70 * second), std::vector{quiet_line(0)});
  // Quiet again after a packet at 140 s: 10 s later, the minute being over.
  b.packet(0, start + 140 * second);
  EXPECT_EQ(b.tend(start + 150 * second - 1), none);
  EXPECT_EQ(b.tend(start + 150 * second), std::vector{quiet_line(0)});
  EXPECT_EQ(b.watch.since_last_packet(0, start + 152 * second), 12 * second);
  EXPECT_EQ(b.watch.since_last_packet(1, start + 201 * second), 1 * second);
}

TEST(daemon_queue_watch_test, an_unwatched_or_unknown_queue_is_never_quiet) {
  watch_bed b({0}, false);
  EXPECT_EQ(b.watch.next_deadline(), std::nullopt);
  EXPECT_EQ(b.tend(start + 100 * second), std::vector<std::string>{});
  EXPECT_EQ(b.watch.since_last_packet(0, start), std::nullopt) << "no packet yet";
  b.packet(9, start + second);
  EXPECT_EQ(b.watch.since_last_packet(9, start + 2 * second), std::nullopt);
}

TEST(daemon_queue_watch_test, what_passed_unfiltered_is_logged_as_it_grows_every_ten_seconds) {
  watch_bed b({0, 1}, false);
  const std::vector<std::string> none;
  b.record.counters = {.unfiltered = 5};
  EXPECT_THAT(b.tend(start),
              (std::vector<std::string>{
                  "warning: queue 0: 5 more let through unfiltered, having found the daemon's "
                  "socket full (5 in all)",
                  "warning: queue 1: 5 more let through unfiltered, having found the daemon's "
                  "socket full (5 in all)"}));
  b.record.counters = {.unfiltered = 8, .full_checks = 4, .found_full = 3, .kernel_dropped = 2};
  b.record.enobufs = 1;
  EXPECT_EQ(b.tend(start + 9 * second), none);
  const std::string grown =
      "3 more let through unfiltered, having found the daemon's socket full (8 in all); found "
      "full at 3 of 4 looks (3 of 4 in all): packets that meet a full queue pass unfiltered and "
      "are counted nowhere; 2 more dropped by the kernel (2 in all)";
  EXPECT_EQ(b.tend(start + 10 * second),
            (std::vector<std::string>{
                "warning: queue 0: " + grown, "warning: queue 1: " + grown,
                "warning: the queue socket overran 1 more time (ENOBUFS, 1 in all): the kernel "
                "could not hand it packets, which passed unfiltered"}));
  EXPECT_EQ(b.tend(start + 30 * second), none) << "nothing grew";
  b.record.counters.full_checks = 9;
  EXPECT_EQ(b.tend(start + 40 * second), none) << "looks that found nothing full";
}

// The fault: the socket serves every queue, and its overruns were shown,
// logged and summed up under each queue as if each had its own.
TEST(daemon_queue_watch_test, the_socket_overruns_are_told_once_not_under_every_queue) {
  bed b(accept_all);
  b.queues = {0, 1, 2};
  b.start();
  const int ready = ::eventfd(0, EFD_NONBLOCK);
  b.queue->set_fd(ready);
  b.queue_record.enobufs = 4;
  b.clock.now += second;
  (void)b.handle({packet_input{.bytes = kernel::ipv4_packet(0x0a000001, 0x0a000009, 17, 8)}});
  EXPECT_EQ(lines_of(b.log_text()),
            std::vector<std::string>{
                "warning: the queue socket overran 4 more times (ENOBUFS, 4 in all): the kernel "
                "could not hand it packets, which passed unfiltered"});

  std::string status;
  veskorind::status_stream stream(
      b.daemon(), veskorind::socket_counters{}, {},
      veskorind::status_request{.list = std::nullopt, .lists = false, .query = {}});
  while (stream.next(status)) {
  }
  std::vector<nlohmann::json> queues, sums, sockets;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json object = nlohmann::json::parse(line);
    if (object["type"] == "queue")
      queues.push_back(object);
    if (object["type"] == "queues")
      sums.push_back(object);
    if (object["type"] == "queue_socket")
      sockets.push_back(object);
  }
  ASSERT_EQ(queues.size(), 3u);
  std::uint64_t packets = 0;
  for (const nlohmann::json &queue : queues) {
    EXPECT_FALSE(queue.contains("enobufs")) << queue;
    packets += queue["packets"].get<std::uint64_t>();
  }
  ASSERT_EQ(sums.size(), 1u) << "several queues have a line of their sums";
  EXPECT_EQ(sums[0]["queues"], 3);
  EXPECT_EQ(sums[0]["packets"], packets);
  EXPECT_GT(packets, 0u);
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets[0]["enobufs"], 4);

  b.daemon().log_counters();
  std::vector<std::string> told;
  for (const std::string &line : lines_of(b.log_text()))
    if (line.find("ENOBUFS") != std::string::npos)
      told.push_back(line);
  EXPECT_EQ(told.size(), 2u) << "the warning and the stop line";
  EXPECT_EQ(told.back(), "info: queue socket: 4 overruns (ENOBUFS)");
  EXPECT_EQ(b.daemon().stop(), "");
  ::close(ready);
}

TEST(daemon_queue_watch_test, the_daemon_wakes_for_a_quiet_queue_and_status_shows_each_packet_age) {
  bed b(accept_all);
  b.queues = {0, 1};
  b.clock.now = start;
  b.start();
  // Bound again on a queue with a descriptor, as the kernel's has: one
  // that waits for packets.
  const int ready = ::eventfd(0, EFD_NONBLOCK);
  b.daemon().bind(
      [&b, ready](std::span<const std::uint16_t>) {
        auto made = std::make_unique<fake_queue>(b.queue_record);
        made->set_fd(ready);
        b.queue = made.get();
        return made;
      },
      b.queues);
  b.clock.now = start + 3 * second;
  (void)b.handle(
      {packet_input{.bytes = kernel::ipv4_packet(0x0a000001, 0x0a000009, 17, 8), .queue = 1}});
  // Queue 0's ten seconds are up before the module's first timer.
  ASSERT_TRUE(b.daemon().next_wake());
  EXPECT_EQ(*b.daemon().next_wake(), start + 10 * second);
  b.clock.now = *b.daemon().next_wake();
  b.daemon().catch_up(); // as the loop does when its timer fires
  EXPECT_THAT(b.log_text(), HasSubstr(quiet_line(0) + "\n"));
  EXPECT_THAT(b.log_text(), Not(HasSubstr("queue 1 has received")));

  b.clock.now = start + 10 * second + second / 2;
  std::string status;
  veskorind::status_stream stream(
      b.daemon(), veskorind::socket_counters{}, {},
      veskorind::status_request{.list = std::nullopt, .lists = false, .query = {}});
  while (stream.next(status)) {
  }
  std::map<int, nlohmann::json> queues;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (nlohmann::json object = nlohmann::json::parse(line); object["type"] == "queue")
      queues[object["queue"].get<int>()] = object;
  EXPECT_TRUE(queues.at(0)["last_packet_age"].is_null()) << queues.at(0);
  EXPECT_DOUBLE_EQ(queues.at(1)["last_packet_age"].get<double>(), 7.5);
  for (const char *field : {"unfiltered", "found_full", "full_checks", "kernel_dropped"})
    EXPECT_EQ(queues.at(1)[field], 0) << field;
  EXPECT_EQ(b.daemon().stop(), "");
  ::close(ready);
}

TEST(daemon_queue_watch_test, a_capture_is_never_quiet) {
  bed b(accept_all);
  b.clock.now = start;
  b.start(); // the fake queue without a descriptor, always ready as a capture
  b.clock.now = start + 100 * second;
  b.daemon().catch_up();
  EXPECT_THAT(b.log_text(), Not(HasSubstr("has received no packet")));
  EXPECT_EQ(b.daemon().stop(), "");
}

} // namespace
