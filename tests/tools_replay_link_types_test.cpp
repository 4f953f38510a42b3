// Every link type that a capture can be written in: the replay finds the
// IPv4 packet behind the link-layer header and counts whatever else a
// frame carries.
#include "tests/tools_replay_bed.hpp"

#include <functional>
#include <string>

namespace {

using namespace replay_bed;

// One row of the parameter table. `frame` wraps a payload in the link-layer header that
// `link_type` announces, so the test body can write the same four packets for each row.
struct link_case {
  const char *name;
  int link_type;
  std::function<bytes(std::uint16_t ethertype, const bytes &payload)> frame;
  // Rows leave this out to get true. The DLT_IPV4 row sets it to false: the IPv6 frame is then not
  // written, and the test expects 3 frames and no "other" instead of 4 and 1.
  bool carries_other = true; // can a frame of this type carry something but IPv4
};

class replay_link_types_test : public testing::TestWithParam<link_case> {};

TEST_P(replay_link_types_test, find_the_ipv4_packet_and_skip_the_rest) {
  const link_case &link = GetParam();
  std::string path = temp_path(std::string(link.name) + ".pcap");
  {
    capture_writer capture(path, link.link_type);
    capture.add(0, link.frame(ETHERTYPE_IPV4, udp(A1)));
    if (link.carries_other)
      capture.add(100, link.frame(ETHERTYPE_IPV6, ipv6_header()));
    capture.add(200, link.frame(ETHERTYPE_IPV4, short_header()));
    capture.add(500, link.frame(ETHERTYPE_IPV4, udp(A2)));
  }
  replay_run run = run_replay_of(learn_udp, {path}, "", true);
  ASSERT_EQ(run.result.outcome, replay_outcome::replayed)
      << testing::PrintToString(run.result.messages);
  EXPECT_EQ(run.heard.notifications,
            (std::vector<heard>{{100, {"add 1 10.0.0.1", "add 1 10.0.0.2"}},
                                {1100, {"del 1 10.0.0.1", "del 1 10.0.0.2"}}}));

  const filter_summary &summary = run.heard.summary_;
  ASSERT_EQ(summary.captures.size(), 1u);
  EXPECT_EQ(summary.captures[0].frames, link.carries_other ? 4u : 3u);
  EXPECT_EQ(summary.captures[0].ipv4, 2u);
  EXPECT_EQ(summary.captures[0].other, link.carries_other ? 1u : 0u);
  EXPECT_EQ(summary.captures[0].malformed, 1u);
  ASSERT_EQ(summary.rules.size(), 1u);
  EXPECT_EQ(summary.rules[0].counters.packets, 2u);
  EXPECT_EQ(summary.rules[0].counters.bytes, 2u * 28);
  EXPECT_EQ(summary.accepted, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, replay_link_types_test,
    testing::Values(
        link_case{"ethernet", DLT_EN10MB, [](auto type, auto &p) { return ethernet(type, p); }},
        link_case{"vlan", DLT_EN10MB,
                  [](auto type, auto &p) { return ethernet(type, p, {0x8100}); }},
        link_case{"qinq", DLT_EN10MB,
                  [](auto type, auto &p) {
                    return ethernet(type, p, {0x88a8, 0x8100});
                  }},
        link_case{"sll", DLT_LINUX_SLL, linux_cooked},
        link_case{"sll_vlan", DLT_LINUX_SLL,
                  [](auto type, auto &p) { return linux_cooked(0x8100, vlan_tagged(type, p)); }},
        link_case{"sll2", DLT_LINUX_SLL2, linux_cooked_v2},
        link_case{"raw", DLT_RAW, [](auto, auto &p) { return p; }},
        link_case{"ipv4", DLT_IPV4, [](auto, auto &p) { return p; }, false},
        link_case{"null_little", DLT_NULL,
                  [](auto type, auto &p) { return loopback(type, p, false); }},
        link_case{"null_big", DLT_NULL, [](auto type, auto &p) { return loopback(type, p, true); }},
        link_case{"loop", DLT_LOOP, [](auto type, auto &p) { return loopback(type, p, true); }}),
    [](const testing::TestParamInfo<link_case> &info) { return std::string(info.param.name); });

} // namespace
