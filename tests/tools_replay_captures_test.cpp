// Several captures merged by timestamp, and each packet counted at the
// length its IPv4 header gives.
#include "captures/replay_frames.hpp"
#include "tests/tools_replay_bed.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace replay_bed;

TEST(replay_captures_test, merges_several_captures_by_timestamp) {
  std::string first = ethernet_capture("merge_first", {{0, udp(A1)}, {200, udp(A3)}});
  std::string second = ethernet_capture("merge_second", {{100, udp(A2)}, {200, udp(A4)}});
  replay_run run = run_replay_of(learn_udp, {second, first}, "", true);
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  // At 0.2 s both files hold a packet: the file named first goes first.
  EXPECT_EQ(run.heard.notifications,
            (std::vector<heard>{
                {100, {"add 1 10.0.0.1", "add 1 10.0.0.2", "add 1 10.0.0.4", "add 1 10.0.0.3"}},
                {1100, {"del 1 10.0.0.1", "del 1 10.0.0.2", "del 1 10.0.0.4", "del 1 10.0.0.3"}}}));
  ASSERT_EQ(run.heard.summary_.captures.size(), 2u);
  EXPECT_EQ(run.heard.summary_.captures[0].path, second);
  EXPECT_EQ(run.heard.summary_.captures[0].ipv4, 2u);
}

// Frames of one capture fall in the tick that holds their timestamp on
// either side of every tick's bounds, after a step back of the capture's
// clock and before the start, as the division of each timestamp gives it.
TEST(replay_captures_test, each_frame_is_due_at_the_tick_that_holds_its_timestamp) {
  // Microseconds after the first frame, and the tick (10 ms) it is due at.
  const std::vector<std::pair<std::int64_t, std::uint64_t>> frames = {
      {0, 0},      {9'999, 0},  {10'000, 1}, {10'001, 1},      {19'999, 1},   {25'000, 2},
      {5'000, 0},  {5'001, 0},  {-5'000, 0}, {10'000, 1},      {30'000, 3},   {29'999, 2},
      {30'000, 3}, {39'999, 3}, {40'000, 4}, {1'000'000, 100}, {999'999, 99}, {1'000'000, 100}};
  std::string path = temp_path("ticks.pcap");
  {
    capture_writer capture(path, DLT_EN10MB);
    for (const auto &[at, tick] : frames)
      capture.add_micros(at, ethernet(ETHERTYPE_IPV4, udp(A1)));
  }
  std::vector<std::unique_ptr<capture_file>> files;
  files.push_back(std::make_unique<capture_file>(path));
  replay_frames replay(files, [](const std::string &) {});
  for (const auto &[at, tick] : frames) {
    std::optional<replay_frames::frame> frame = replay.next();
    ASSERT_TRUE(frame) << at;
    EXPECT_EQ(frame->due, tick) << at;
  }
  EXPECT_FALSE(replay.next());
  EXPECT_EQ(replay.captures()[0].steps_back, 4u);
}

TEST(replay_captures_test, counts_each_packet_at_its_ipv4_length) {
  std::string path = temp_path("lengths.pcap");
  {
    capture_writer capture(path, DLT_EN10MB);
    bytes padded = ethernet(ETHERTYPE_IPV4, udp(A1, 0)); // 20 bytes in a 60-byte frame
    padded.resize(60, 0);
    capture.add(0, padded);
    bytes big = ethernet(ETHERTYPE_IPV4, udp(A2, 480)); // 500 bytes, 40 of them captured
    big.resize(14 + 40);
    capture.add(10, big, 14 + 500);
    bytes lying = ethernet(ETHERTYPE_IPV4, udp(A3, 80)); // claims more than the wire held
    lying.resize(14 + 90);
    capture.add(20, lying);
  }
  replay_run run = run_replay_of(learn_udp, {path});
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed);
  EXPECT_EQ(run.heard.summary_.rules[0].counters.bytes, 20u + 500);
  EXPECT_EQ(run.heard.summary_.captures[0].ipv4, 2u);
  EXPECT_EQ(run.heard.summary_.captures[0].malformed, 1u);
}

} // namespace
