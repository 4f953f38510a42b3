// `veskorin replay` as a user runs it: files in, text or JSON out, what
// stderr says and the exit status.
#include "tests/tools_replay_bed.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace replay_bed;

// The first two packets must still be replayed and reported, though the exit status tells of the
// damage.
TEST(replay_command_test, keeps_what_came_before_a_damaged_capture_and_says_where_it_broke) {
  std::string path = ethernet_capture("truncated", {{0, udp(A1)}, {100, udp(A2)}, {200, udp(A3)}});
  // Each frame here is 42 bytes, 14 of Ethernet and 28 of IPv4, and the last one ends the file.
  // Cutting 10 bytes leaves it 32, while the two records before it stay whole.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
  replay_options options;
  options.rules = write_file("truncated.rules", std::string("*filter\n") + learn_udp + "COMMIT\n");
  options.captures = {path};
  // The last readable packet is at 0.1 s, but the notification is due at 1 s. Without draining,
  // the replay would end before it is sent.
  options.drain = true;
  command_run run = run_command(options);
  EXPECT_EQ(run.status, exit_damaged);
  // The match stops before the expiry value, which the module fills in and the test does not
  // predict.
  EXPECT_NE(run.out.find("tick 100 (1.00 s): notification 1, 2 records\n"
                         "  add list 1 10.0.0.1 expiry "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(": 2 frames: 2 IPv4, 0 not IPv4, 0 malformed\n  damaged: " + path +
                         ": packet 3: "),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.err.starts_with(path + ": packet 3: truncated dump file")) << run.err;
}

// Rules, control lines and capture are all wrong at once. Their errors must come out together, in
// that order, so that a user can mend them in one go.
TEST(replay_command_test, refuses_bad_input_before_replaying_anything) {
  replay_options options;
  options.rules =
      write_file("bad.rules", "*filter\n-A INPUT -j VESKORIN --id 1 --dir sideways\nCOMMIT\n");
  // Only the second line is an error. The first has host bits set below its /24, yet the exact
  // comparison of stderr leaves no room for a complaint about it.
  options.control = write_file("bad.control", "add 1 10.0.0.1/24\nadd 1 10.0.0.256\n");
  options.captures = {temp_path("missing.pcap")};
  command_run run = run_command(options);
  EXPECT_EQ(run.status, exit_bad_input);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, options.rules + ":2: --dir takes src, dst or a number, not 'sideways'\n" +
                         options.control + ":2: bad address '10.0.0.256'\n" + options.captures[0] +
                         ": cannot be opened: No such file or directory\nnothing replayed\n");

  // Now everything but the chain is acceptable: a table without rules and a capture with a valid
  // header but no packets. The chain must therefore be the sole complaint.
  options.rules = write_file("good.rules", "*filter\nCOMMIT\n");
  options.control = "";
  options.captures = {ethernet_capture("empty", {})};
  options.chain = "seen";
  run = run_command(options);
  EXPECT_EQ(run.status, exit_bad_input);
  EXPECT_EQ(run.err,
            "--chain takes a chain that packets enter, INPUT, FORWARD or OUTPUT, not 'seen'\n"
            "nothing replayed\n");
}

TEST(replay_command_test, reports_a_rule_the_packet_filter_refuses_and_replays_nothing) {
  replay_options options;
  options.rules = write_file("loop.rules", "*filter\n:a - [0:0]\n:b - [0:0]\n-A INPUT -j a\n"
                                           "-A a -j b\n-A b -j a\nCOMMIT\n");
  options.captures = {ethernet_capture("loop", {{0, udp(A1)}})};
  command_run run = run_command(options);
  EXPECT_EQ(run.status, exit_bad_input); // not an internal error: unloading left nothing behind
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, options.rules +
                         ":6: the packet filter refused the rule (error -40: the jumps between "
                         "chains would form a loop or nest deeper than 64 jumps)\nnothing "
                         "replayed\n");
}

TEST(replay_command_test, writes_json_lines_that_parse_back) {
  std::string path = ethernet_capture("json", {{0, udp(A1)}, {3000, udp(A1)}});
  replay_options options;
  options.rules =
      write_file("json.rules", std::string("*filter\n:INPUT DROP [0:0]\n") + learn_udp +
                                   "-A INPUT -m veskorin --src-id 2 -j ACCEPT\nCOMMIT\n");
  options.control = write_file("json.control", "add 2 192.0.2.0/24\n");
  options.captures = {path};
  options.format = "json";
  command_run run = run_command(options);
  ASSERT_EQ(run.status, exit_ok) << run.err;

  std::vector<nlohmann::json> objects;
  std::istringstream lines(run.out);
  // Each line must be a JSON document of its own; `parse` throws on a malformed one, which fails
  // the test.
  for (std::string line; std::getline(lines, line);)
    objects.push_back(nlohmann::json::parse(line));
  std::vector<std::string> types;
  for (const nlohmann::json &object : objects)
    types.push_back(object.at("type"));
  // The untimed control line is sent at tick 0 and so comes first. The packet at 3 s only renews
  // its entry, hence a single notification.
  EXPECT_EQ(types, (std::vector<std::string>{"control", "notification", "capture", "rule", "rule",
                                             "policy", "policy", "policy", "list", "list", "end"}));
  ASSERT_EQ(objects.size(), types.size());

  EXPECT_EQ(objects[0].at("records").at(0).at("low"), "192.0.2.0");
  EXPECT_EQ(objects[0].at("records").at(0).at("high"), "192.0.2.255");
  const nlohmann::json &added = objects[1];
  EXPECT_EQ(added.at("index"), 1);
  EXPECT_EQ(added.at("tick"), 100);
  EXPECT_EQ(added.at("seconds"), 1.0);
  ASSERT_EQ(added.at("records").size(), 1u);
  EXPECT_EQ(added.at("records")[0].at("op"), "add");
  EXPECT_EQ(added.at("records")[0].at("list"), 1);
  EXPECT_EQ(added.at("records")[0].at("low"), "10.0.0.1");
  EXPECT_EQ(added.at("records")[0].at("high"), "10.0.0.1");
  EXPECT_TRUE(added.at("records")[0].at("expiry").is_number_unsigned());

  EXPECT_EQ(objects[2].at("frames"), 2);
  EXPECT_EQ(objects[2].at("damage"), nullptr);
  EXPECT_EQ(objects[3].at("line"), 3);
  EXPECT_EQ(objects[3].at("chain"), "INPUT");
  EXPECT_EQ(objects[3].at("packets"), 2);
  // Two packets of 28 bytes, counted from the IPv4 header on without the 14 bytes of Ethernet.
  EXPECT_EQ(objects[3].at("bytes"), 56);
  EXPECT_EQ(objects[5].at("policy"), "DROP");
  EXPECT_EQ(objects[5].at("packets"), 2);

  const nlohmann::json &learned = objects[8];
  EXPECT_EQ(learned.at("list"), 1);
  // The count includes the rule that holds the list, so one entry makes two. That entry was
  // renewed at tick 300, where the replay ends, and so has its full 5 s, 500 ticks, left.
  EXPECT_EQ(learned.at("count"), 2);
  EXPECT_EQ(learned.at("entries"), nlohmann::json::parse(R"([{"low":"10.0.0.1","high":"10.0.0.1",
      "dynamic":true,"ticks_left":500,"seconds_left":5.0}])"));
  // An entry added by a control line does not expire, so its time left is null rather than zero.
  EXPECT_EQ(objects[9].at("entries")[0].at("dynamic"), false);
  EXPECT_EQ(objects[9].at("entries")[0].at("ticks_left"), nullptr);
  EXPECT_EQ(objects[10],
            nlohmann::json::parse(R"({"type":"end","tick":300,"seconds":3.0,"chain":"INPUT",
      "packets":2,"accepted":0,"dropped":2,"damaged":false,"notification_pending":false,
      "start_utc":"2023-11-14T22:13:20.000000000Z","start_epoch":1700000000.0})"));
}

// `LL` makes the product 64 bits wide: a year is 31,536,000,000 ms, more than 32 bits hold.
constexpr std::int64_t ms_per_year = 365LL * 24 * 3600 * 1000;

// The span is checked as each capture is read, in its one reading: the
// frame beyond it breaks that capture there, after what came before it was
// replayed, and the other captures replay to their end.
TEST(replay_command_test, breaks_a_capture_where_it_takes_the_replay_past_its_longest_span) {
  // The longest span is ten of these years, so the frame at eleven breaks the capture and the one
  // at twelve is not counted.
  std::string path = ethernet_capture(
      "gap",
      {{0, udp(A1)}, {1000, udp(A2)}, {11 * ms_per_year, udp(A3)}, {12 * ms_per_year, udp(A4)}});
  std::string other = ethernet_capture("gap_other", {{500, udp(A5)}, {3000, udp(A5)}});
  replay_options options;
  options.rules = write_file("gap.rules", std::string("*filter\n") + learn_udp + "COMMIT\n");
  options.captures = {path, other};
  command_run run = run_command(options);
  EXPECT_EQ(run.status, exit_damaged);
  // Eleven years are 346,896,000 s; the frame before stood at 1 s, which leaves a gap of
  // 346,895,999 s.
  std::string gap = path + ": packet 3: a gap of 346895999.000000000 s after the frame before it "
                           "takes the replay past its longest span, 315360000 s";
  EXPECT_EQ(run.err, gap + "\nthe input was damaged: the summary covers what was read before the "
                           "damage\n");
  EXPECT_TRUE(run.out.starts_with("tick 100 (1.00 s): notification 1, 2 records\n"
                                  "  add list 1 10.0.0.1 expiry "))
      << run.out;
  EXPECT_NE(run.out.find("\ncaptures\n  " + path +
                         ": 2 frames: 2 IPv4, 0 not IPv4, 0 malformed\n  damaged: " + gap + "\n  " +
                         other + ": 2 frames: 2 IPv4, 0 not IPv4, 0 malformed\n"),
            std::string::npos)
      << run.out;
  // Two packets from each capture. The other one ends at 3 s, which sets the final tick.
  EXPECT_NE(run.out.find("  4 packets through INPUT: 4 accepted, 0 dropped; replay ended at tick "
                         "300 (3.00 s)\n"),
            std::string::npos)
      << run.out;
}

TEST(replay_command_test, warns_of_each_step_back_of_a_captures_clock_and_counts_them) {
  // Packet 3 steps back from 5 s to 4 s, packet 5 from 3605 s to 5 s. Each step is measured from
  // the frame before it.
  std::string path = ethernet_capture(
      "back",
      {{0, udp(A1)}, {5000, udp(A2)}, {4000, udp(A3)}, {3'605'000, udp(A4)}, {5000, udp(A5)}});
  replay_options options;
  options.rules = write_file("back.rules", std::string("*filter\n") + learn_udp + "COMMIT\n");
  options.captures = {path};
  options.format = "json";
  command_run run = run_command(options);
  // A clock that steps back is warned of but is not damage, so the status stays ok.
  EXPECT_EQ(run.status, exit_ok);
  std::string first = path + ": packet 3: the capture's clock steps back 1.000000000 s; the "
                             "replay holds its own clock";
  std::string second = path + ": packet 5: the capture's clock steps back 3600.000000000 s; the "
                              "replay holds its own clock";
  EXPECT_EQ(run.err, first + "\n" + second + "\n");

  std::vector<nlohmann::json> warnings;
  nlohmann::json capture;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json object = nlohmann::json::parse(line);
    if (object["type"] == "warning")
      warnings.push_back(object);
    if (object["type"] == "capture")
      capture = object;
  }
  ASSERT_EQ(warnings.size(), 2u);
  // The clock stands still at 5 s while packet 3 claims 4 s. Packet 4 then lands on its own 3605
  // s, tick 360500, so the step adds no lasting offset.
  EXPECT_EQ(warnings[0]["tick"], 500);
  EXPECT_EQ(warnings[0]["message"], first);
  EXPECT_EQ(warnings[1]["tick"], 360500);
  EXPECT_EQ(warnings[1]["message"], second);
  EXPECT_EQ(capture["steps_back"], 2);
}

} // namespace
