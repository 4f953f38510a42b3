// `veskorin replay --report`: the page's embedded data against the replay's
// own JSON, the series and their downsampling, the cut list tables, names
// that would end a <script> element, and what happens to the page file when
// nothing is replayed. The page in a browser is tests/tools_report_browser.py.
#include "kernel/host.hpp"
#include "tools/commands.hpp"
#include "tools/report_html.hpp"
#include "tools/report_html_series.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pcap/pcap.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>

namespace {

using json = nlohmann::json;

// Builds small replay inputs on disk, runs the replay command in-process and compares its exit
// status, both output streams and the written page. learning_replay writes the rule, capture and
// control files and returns options naming them; a test then changes those options or overwrites
// the files before handing them to replay_with. page_data takes the JSON back out of the page so
// that it can be compared with the command's own output. The tests share no state but the
// temporary folder, so each passes a name of its own to keep its files apart. The downsampling
// test needs no files and calls the function directly.
constexpr u32 SERVER = 0x0a000009;
constexpr u8 UDP = 17;

std::string temp_path(const std::string &name) {
  return testing::TempDir() + "tools_report_" + name;
}

// The stream is a temporary, closed at the end of the statement, so the text is on disk before a
// replay opens the file. An existing file is truncated.
void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string; page_data then reports the missing
// marker.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A raw-IPv4 capture of UDP packets from 10.0.0.(1 + i % sources), one
// every `step_ms` milliseconds.
void write_capture(const std::string &path, int packets, int sources, int step_ms) {
  pcap_t *dead = pcap_open_dead(DLT_RAW, 65535);
  pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
  for (int i = 0; i < packets; ++i) {
    std::vector<std::uint8_t> packet =
        kernel::ipv4_packet(0x0a000001 + static_cast<u32>(i % sources), SERVER, UDP, 8);
    std::int64_t micros = 1'700'000'000'000'000 + std::int64_t{i} * step_ms * 1000;
    pcap_pkthdr header{};
    header.ts.tv_sec = micros / 1'000'000;
    header.ts.tv_usec = micros % 1'000'000;
    header.caplen = header.len = static_cast<bpf_u_int32>(packet.size());
    pcap_dump(reinterpret_cast<u_char *>(dumper), &header, packet.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

const std::string learn_rules = "*filter\n"
                                ":INPUT ACCEPT [0:0]\n"
                                "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                                "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 5\n"
                                "COMMIT\n";

// The data a page embeds.
json page_data(const std::string &page) {
  const std::string open = "<script type=\"application/json\" id=\"replay-data\">";
  std::size_t begin = page.find(open);
  EXPECT_NE(begin, std::string::npos);
  begin += open.size();
  return json::parse(page.substr(begin, page.find("</script>", begin) - begin));
}

struct run {
  int status;
  std::string out;
  std::string err;
};

run replay_with(replay_options options) {
  std::ostringstream out, err;
  int status = run_replay(options, out, err);
  return {status, out.str(), err.str()};
}

// 2 learned addresses, 400 static entries in list 2 and the second of them
// lifted at 3 s: 600 packets over 60 s.
replay_options learning_replay(const std::string &name) {
  replay_options options;
  options.rules = temp_path(name + "-rules.txt");
  options.captures = {temp_path(name + ".pcap")};
  options.control = temp_path(name + "-control.txt");
  write_file(options.rules, learn_rules);
  write_capture(options.captures[0], 600, 2, 100);
  std::string control;
  for (int i = 0; i < 400; ++i)
    control += "add 2 192.168." + std::to_string(i / 200) + "." + std::to_string(i % 200) + "\n";
  write_file(options.control, control + "@3 del 2 192.168.0.1\n");
  options.drain = true;
  options.progress = false;
  return options;
}

TEST(report_html_test, leaves_the_text_and_json_output_as_they_are) {
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    replay_options options = learning_replay("same-" + format);
    options.format = format;
    run plain = replay_with(options);
    // The first run had no report set, and both read the same input files, so any difference in
    // output comes from the page.
    options.report = temp_path("same-" + format + ".html");
    run with_page = replay_with(options);
    EXPECT_EQ(with_page.status, exit_ok) << with_page.err;
    EXPECT_EQ(with_page.out, plain.out);
    EXPECT_EQ(with_page.err, plain.err);
  }
}

TEST(report_html_test, embeds_the_json_objects_with_series_that_add_up_to_them) {
  replay_options options = learning_replay("data");
  options.format = "json";
  options.report = temp_path("data.html");
  run replayed = replay_with(options);
  ASSERT_EQ(replayed.status, exit_ok) << replayed.err;
  json data = page_data(read_file(options.report));

  std::vector<json> lines;
  std::istringstream out(replayed.out);
  for (std::string line; std::getline(out, line);)
    if (json object = json::parse(line);
        object["type"] != "control" && object["type"] != "notification" && object["type"] != "log")
      lines.push_back(object);
  // Every summary object as the JSON Lines report has it, but the list of
  // 399 static entries, which the page cuts at 300.
  ASSERT_EQ(data["objects"].size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i]["type"] == "list" && lines[i]["list"] == 2) {
      EXPECT_EQ(lines[i]["entries"].size(), 399u);
      EXPECT_EQ(data["objects"][i]["entries"].size(), 300u);
      json first_300 = lines[i]["entries"];
      first_300.erase(first_300.begin() + 300, first_300.end());
      EXPECT_EQ(data["objects"][i]["entries"], first_300);
      lines[i]["entries"] = first_300;
    }
    EXPECT_EQ(data["objects"][i], lines[i]);
  }
  EXPECT_EQ(data["list_entries"], json::parse(R"([{"list":1,"total":0},{"list":2,"total":399}])"));
  EXPECT_EQ(data["names"], json::object()) << "no names file, no names";

  // With a names file, the page has each list's name for its charts and
  // tables.
  std::string names = temp_path("data-names.txt");
  std::ofstream(names) << "2 blocklist\n";
  std::filesystem::permissions(names, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
  options.lists_file = names;
  ASSERT_EQ(replay_with(options).status, exit_ok);
  EXPECT_EQ(page_data(read_file(options.report))["names"], json::parse(R"({"2":"blocklist"})"));

  const json &end = lines.back();
  const json &rates = data["per_second"];
  auto sum = [](const json &column) {
    std::vector<double> values = column.get<std::vector<double>>();
    return std::accumulate(values.begin(), values.end(), 0.0);
  };
  EXPECT_EQ(sum(rates["accepted"]), end["accepted"].get<double>());
  EXPECT_EQ(sum(rates["dropped"]), end["dropped"].get<double>());
  EXPECT_EQ(sum(rates["add"]), 2.0);
  EXPECT_EQ(sum(rates["del"]), 2.0); // both expire once the packets stop
  EXPECT_EQ(rates["seconds"], end["tick"].get<int>() / HZ + 1);

  // Static entries: 400 from the start, 399 from 3 s; the learned two come
  // with their first packets and go with the drain.
  const json &over = data["lists_over_time"];
  const json &list2 = over["lists"][1];
  EXPECT_EQ(over["x"][0], 0.0);
  EXPECT_EQ(list2["static"][0], 400.0);
  EXPECT_EQ(list2["static"].back(), 399.0);
  const json &learned = over["lists"][0]["learned"];
  EXPECT_EQ(*std::max_element(learned.begin(), learned.end()), 2.0);
  EXPECT_EQ(learned.back(), 0.0);
  EXPECT_EQ(data["captures"][0]["first"]["utc"], "2023-11-14 22:13:20.000000000 UTC");
  EXPECT_EQ(data["captures"][0]["last"]["utc"], "2023-11-14 22:14:19.900000000 UTC");
}

// Two addresses learned at 0 s and 0.5 s, told in one notification at 1 s;
// the first made static at 0.7 s, the second expired at the sweep at 10 s,
// told at 11 s. The list's count follows the entries, not the
// notifications.
TEST(report_html_test, a_lists_count_moves_when_its_entries_are_learned_and_swept) {
  replay_options options;
  options.rules = temp_path("moves-rules.txt");
  options.captures = {temp_path("moves.pcap")};
  write_file(options.rules, "*filter\n:INPUT ACCEPT [0:0]\n"
                            "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 2\nCOMMIT\n");
  write_capture(options.captures[0], 2, 2, 500);
  options.control = temp_path("moves-control.txt");
  write_file(options.control, "@0.7 add 1 10.0.0.1\n");
  options.drain = true;
  options.progress = false;
  options.report = temp_path("moves.html");
  ASSERT_EQ(replay_with(options).status, exit_ok);
  json data = page_data(read_file(options.report));

  const json &over = data["lists_over_time"];
  EXPECT_EQ(over["x"], json::parse("[0.0, 0.5, 0.7, 10.0, 11.0]"));
  EXPECT_EQ(over["lists"][0]["learned"], json::parse("[1.0, 2.0, 1.0, 0.0, 0.0]"));
  EXPECT_EQ(over["lists"][0]["static"], json::parse("[0.0, 0.0, 1.0, 1.0, 1.0]"));
  const json &rates = data["per_second"];
  EXPECT_EQ(rates["add"][1], 2.0) << "the ADD records went out a second later";
  EXPECT_EQ(rates["del"][11], 1.0) << "the DEL record went out a second after the sweep";
}

TEST(report_html_test, names_that_would_end_the_script_element_stay_data) {
  replay_options options = learning_replay("escape");
  // A rule file in folders whose names, with the slashes, end the element.
  std::string rules = temp_path("escape-</script><script>alert(1)</script>.txt");
  // The slashes in the name split it into two nested folders and a file called "script>.txt", so
  // the folders must exist before the copy.
  std::filesystem::create_directories(std::filesystem::path(rules).parent_path());
  // Without overwriting, a second run in the same temporary folder would throw on the copy left by
  // the first.
  std::filesystem::copy_file(options.rules, rules,
                             std::filesystem::copy_options::overwrite_existing);
  options.rules = rules;
  options.report = temp_path("escape.html");
  ASSERT_EQ(replay_with(options).status, exit_ok);
  std::string page = read_file(options.report);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  // Escaping must not change the value: once parsed, the name is again the exact path given.
  EXPECT_EQ(page_data(page)["objects"][1]["file"], rules);
  EXPECT_EQ(script_safe_json(R"({"a":"</script>"})"), R"({"a":"\u003c/script>"})");
}

TEST(report_html_test, writes_no_page_when_nothing_is_replayed) {
  replay_options options = learning_replay("refused");
  options.report = temp_path("refused.html");
  write_file(options.report, "an earlier page");
  write_file(options.control, "add 2 not-an-address\n");
  run bad_input = replay_with(options);
  EXPECT_EQ(bad_input.status, exit_bad_input);
  // The bad address is refused before the page is opened, so the earlier content survives.
  EXPECT_EQ(read_file(options.report), "an earlier page");

  // The packet filter refuses a loop of jumps only once the module is
  // loaded, after the page was opened: no empty page is left behind.
  write_file(options.control, "");
  write_file(options.rules,
             "*filter\n:a - [0:0]\n:b - [0:0]\n-A INPUT -j a\n-A a -j b\n-A b -j a\nCOMMIT\n");
  EXPECT_EQ(replay_with(options).status, exit_bad_input);
  EXPECT_FALSE(std::filesystem::exists(options.report));

  // The rule and control files were overwritten above, so a fresh set is written; the missing
  // folder is then the only reason to fail.
  options = learning_replay("unwritable");
  options.report = temp_path("no-such-folder/page.html");
  run unwritable = replay_with(options);
  EXPECT_EQ(unwritable.status, exit_bad_input);
  EXPECT_NE(unwritable.err.find(options.report + ": cannot be written"), std::string::npos);
  EXPECT_EQ(unwritable.out, "");
}

TEST(report_series_test, downsampling_keeps_the_ends_and_every_columns_extremes) {
  series_set set;
  set.ys.resize(2);
  for (int i = 0; i < 10'001; ++i) {
    set.x.push_back(i);
    // Column 0 has spikes at multiples of 97, the highest 10'991 at x = 9'991, over values from 0
    // to 6. Column 1 only falls, so its extremes are at the two ends.
    set.ys[0].push_back(i % 97 == 0 ? 1000 + i : i % 7);
    set.ys[1].push_back(-i);
  }
  // With a limit of 2 the only x values left are 0 and 10'000, yet column 0 must still show both 0
  // and 10'991. A shown y therefore need not be the value the set had at that x.
  for (std::size_t max_points : {2u, 3u, 100u, 4000u}) {
    SCOPED_TRACE(max_points);
    series_set shown = downsample(set, max_points);
    EXPECT_LE(shown.x.size(), max_points);
    EXPECT_EQ(shown.x.front(), 0);
    EXPECT_EQ(shown.x.back(), 10'000);
    EXPECT_TRUE(std::is_sorted(shown.x.begin(), shown.x.end()));
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_EQ(shown.ys[k].size(), shown.x.size());
      EXPECT_EQ(*std::max_element(shown.ys[k].begin(), shown.ys[k].end()),
                *std::max_element(set.ys[k].begin(), set.ys[k].end()));
      EXPECT_EQ(*std::min_element(shown.ys[k].begin(), shown.ys[k].end()),
                *std::min_element(set.ys[k].begin(), set.ys[k].end()));
    }
  }
  // A set exactly as long as the limit keeps its x values unchanged.
  series_set short_set{{1, 2, 3}, {{4, 5, 6}}};
  EXPECT_EQ(downsample(short_set, 3).x, short_set.x);
}

} // namespace
