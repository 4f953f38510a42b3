// The everyday list commands against a running daemon (its loop on a
// thread of its own, its sockets in a temporary runtime directory): ctl's
// answer of what the module carried out and refused, test, list, flush,
// save and restore --flush, list names, status --list of a missing list,
// the Prometheus text of status and of the metrics file.
#include "daemon_socket_bed.hpp"

#include "daemon/sockets/metrics_file.hpp"

#include "frontend/address.hpp"
#include "frontend/list_snapshot.hpp"
#include "frontend/runtime_sockets.hpp"
#include "lists/veskorin.hpp"

#include "client/daemon_client.hpp"

#include "tools/commands.hpp"
#include "tools/daemon_commands.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

using socket_bed::bed;
using ::testing::HasSubstr;

// List 2 blocks, list 1 learns UDP senders for 5 s.
constexpr const char *rules = "*filter\n"
                              ":INPUT ACCEPT [0:0]\n"
                              "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                              "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 5\n"
                              "COMMIT\n";

constexpr const char *names_text = "# the lists of the test\n"
                                   "2 blocklist\n"
                                   "1 udp-senders   # learned\n";

struct outcome {
  int status;
  std::string out, err;
};

// A bed started with list 2 holding 10.0.0.1 and 192.0.2.0/24, and
// 10.9.0.1 learned into list 1; commands get a names file.
class commands : public ::testing::Test {
protected:
  void SetUp() override {
    if (!this_process_holds_net_admin())
      GTEST_SKIP() << "the commands that change lists send only from a process that holds "
                      "CAP_NET_ADMIN";
    b.start("add 2 10.0.0.1\nadd 2 192.0.2.0/24\n");
    b.queue->add_batch(
        {daemon_bed::packet_input{.bytes = kernel::ipv4_packet(parse_address("10.9.0.1"),
                                                               parse_address("10.0.0.9"), 17, 8)}});
    (void)b.daemon().handle_packets();
    b.move_ticks(100); // the learned entry has 4 s left
  }
  void TearDown() override { EXPECT_EQ(b.stop(), ""); }

  // Runs the command beside the daemon's loop, as a peer would.
  template <typename Options, typename Run> outcome run(Options options, Run command) {
    options.runtime_dir = b.runtime_dir;
    options.lists_file = names.path();
    std::ostringstream out, err;
    int status = 0;
    b.run_beside([&] { status = command(options, out, err); });
    return outcome{status, out.str(), err.str()};
  }
  outcome ctl(std::vector<std::string> words) {
    ctl_options options;
    options.words = std::move(words);
    return run(options, run_ctl);
  }
  outcome restore(const std::string &text, bool flush) {
    daemon_bed::temp_file file("restore.txt", text);
    ctl_options options;
    options.file = file.path();
    options.flush = flush;
    return run(options, run_ctl);
  }
  std::vector<list_snapshot> lists() { return snapshot_lists(); }
  std::vector<std::string> ranges(u32 id) {
    std::vector<std::string> found;
    for (const list_snapshot &list : lists())
      if (list.id == id)
        for (const entry_snapshot &entry : list.entries)
          found.push_back(format_range(entry.low, entry.high) + (entry.dynamic ? " learned" : ""));
    return found;
  }

  bed b{rules};
  daemon_bed::temp_file names{"names.txt", names_text};
};

TEST_F(commands, ctl_says_what_the_module_did_with_each_record_and_exits_1_on_a_refusal) {
  struct ctl_case {
    std::vector<std::string> words;
    int status;
    const char *said;    // on stdout, after the line of what was sent
    const char *refused; // on stderr, or "" for nothing
  };
  const ctl_case cases[] = {
      {{"add", "blocklist", "10.0.0.5"}, 0, "carried out 1 of 1 record: 1 added\n", ""},
      {{"add", "2", "10.0.0.1"},
       0,
       "carried out 1 of 1 record: 1 already present (unchanged)\n",
       ""},
      {{"add", "1", "10.9.0.1"}, 0, "carried out 1 of 1 record: 1 learned entry made static\n", ""},
      {{"del", "2", "10.0.0.5", "10.0.0.77"},
       1,
       "carried out 1 of 2 records: 1 deleted; 1 refused\n",
       "refused: del list 2 (blocklist) 10.0.0.77: the list holds no entry of exactly this range\n"
       "module log: veskorin: lookup_exact failed\n"},
  };
  for (const ctl_case &c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    outcome done = ctl(c.words);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.out.substr(done.out.find('\n') + 1), c.said);
    EXPECT_EQ(done.err, c.refused);
  }
  EXPECT_EQ(ranges(1), std::vector<std::string>{"10.9.0.1"}) << "made static by the ADD";
  // A range added and deleted in one datagram is followed record by record.
  outcome both = restore("add 7 10.7.0.1\ndel 7 10.7.0.1\ndel 7 10.7.0.1\n", false);
  EXPECT_EQ(both.status, 1);
  EXPECT_THAT(both.out, HasSubstr("carried out 2 of 3 records: 1 added, 1 deleted; 1 refused"));
  // List 7 has no name and no rule: a slip, most likely, but it goes.
  EXPECT_THAT(both.err, HasSubstr("warning: no rule uses list 7 and no names line names it; sent "
                                  "all the same (an add makes the list)\n"));

  // With --exist (ipset's -exist) a delete of what the list lacks is no
  // fault; any other refusal still is.
  ctl_options exist;
  exist.words = {"del", "blocklist", "10.0.0.77"};
  exist.exist = true;
  outcome absent = run(exist, run_ctl);
  EXPECT_EQ(absent.status, 0) << absent.err;
  EXPECT_THAT(absent.err, HasSubstr("absent: del list 2 (blocklist) 10.0.0.77: the list holds no "
                                    "entry of exactly this range\n"));
  kernel::fail_size(kernel::service::kmalloc, sizeof(veskorin_entry));
  exist.words = {"add", "2", "10.0.0.8"};
  outcome no_memory = run(exist, run_ctl);
  kernel::clear_faults();
  EXPECT_EQ(no_memory.status, 1);

  // ipset's per-entry timeout: the module has none for a control add.
  outcome timeout = ctl({"add", "2", "10.0.0.9", "timeout", "60"});
  EXPECT_EQ(timeout.status, 1);
  EXPECT_THAT(timeout.err, HasSubstr("the module keeps no timeout for an entry that ctl adds"));
  EXPECT_THAT(timeout.err, HasSubstr("nothing sent"));
}

TEST_F(commands, an_add_the_module_had_no_memory_for_is_refused) {
  struct memory_case {
    std::size_t size; // of the allocation that fails
    std::vector<std::string> words;
    const char *logged;
  };
  const memory_case cases[] = {
      {sizeof(veskorin_entry), {"add", "2", "10.0.0.8"}, "veskorin: put_in_list failed"},
      {sizeof(veskorin), {"add", "9", "10.0.0.8"}, "veskorin: handle message cannot get veskorin"},
  };
  for (const memory_case &c : cases) {
    SCOPED_TRACE(c.logged);
    kernel::fail_size(kernel::service::kmalloc, c.size);
    outcome done = ctl(c.words);
    kernel::clear_faults();
    EXPECT_EQ(done.status, 1);
    EXPECT_THAT(done.out, HasSubstr("carried out 0 of 1 record; 1 refused"));
    EXPECT_THAT(done.err, HasSubstr(": the module had no memory for the entry or its list\n"));
    EXPECT_THAT(done.err, HasSubstr(c.logged));
  }
  EXPECT_EQ(ranges(2), (std::vector<std::string>{"10.0.0.1", "192.0.2.0-192.0.2.255"}));
}

TEST_F(commands, test_finds_what_the_match_would_find) {
  struct test_case {
    const char *list, *address;
    int status;
    const char *said;
  };
  const test_case cases[] = {
      {"blocklist", "192.0.2.77", 0, "192.0.2.77 is in list 2 (blocklist): 192.0.2.0/24 static\n"},
      {"1", "10.9.0.1", 0,
       "10.9.0.1 is in list 1 (udp-senders): 10.9.0.1 dynamic, expires in 4.00 s\n"},
      {"2", "10.0.0.2", 1, "10.0.0.2 is not in list 2 (blocklist)\n"},
      {"5", "10.0.0.2", 1, "10.0.0.2 is not in list 5: the daemon holds no such list\n"},
      {"nosuch", "10.0.0.2", 1, ""}, // no list, whatever the spelling: 1, as ipset's test
      {"blocklst", "10.0.0.2", 1, ""},
      {"2", "10.0.0.300", 2, ""},
  };
  for (const test_case &c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.list, c.address));
    test_options options;
    options.list = c.list;
    options.address = c.address;
    outcome done = run(options, run_test);
    EXPECT_EQ(done.status, c.status) << done.err;
    EXPECT_EQ(done.out, c.said);
    options.quiet = true;
    outcome quiet = run(options, run_test);
    EXPECT_EQ(quiet.status, c.status);
    EXPECT_EQ(quiet.out, "");
  }
  EXPECT_THAT(lists().size(), 2u) << "asking about list 5 made no list";
}

TEST_F(commands, list_shows_the_lists_alone_in_the_trees_order) {
  list_options options;
  outcome all = run(options, run_list);
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "list 1 (udp-senders): 2 references, 1 entry\n"
                     "  10.9.0.1                         dynamic, expires in 4.00 s\n"
                     "\n"
                     "list 2 (blocklist): 3 references, 2 entries\n"
                     "  10.0.0.1                         static\n"
                     "  192.0.2.0/24                     static\n");
  options.terse = true;
  outcome terse = run(options, run_list);
  EXPECT_EQ(terse.status, 0) << terse.err;
  EXPECT_EQ(terse.out, "list 1 (udp-senders): 2 references, 1 entry\n"
                       "\n"
                       "list 2 (blocklist): 3 references, 2 entries\n");
  options.terse = false;
  options.lists = {"blocklist"};
  options.format = "json";
  outcome one = run(options, run_list);
  EXPECT_EQ(one.status, 0);
  EXPECT_THAT(one.out, HasSubstr("\"type\":\"list\",\"list\":2,\"count\":3,\"entries\":["));
  EXPECT_THAT(one.out, HasSubstr("\"name\":\"blocklist\""));
  EXPECT_THAT(one.out, HasSubstr("{\"low\":\"192.0.2.0\",\"high\":\"192.0.2.255\","));
  EXPECT_THAT(one.out, HasSubstr(",\"cidr\":\"192.0.2.0/24\"}"));
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1);
  options.lists = {"2", "9"};
  outcome missing = run(options, run_list);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "the daemon holds no list 9\n");
}

TEST_F(commands, flush_removes_static_and_learned_entries) {
  for (const char *list : {"blocklist", "1"}) {
    flush_options options;
    options.list = list;
    outcome done = run(options, run_flush);
    EXPECT_EQ(done.status, 0) << done.err;
  }
  EXPECT_TRUE(ranges(1).empty());
  EXPECT_TRUE(ranges(2).empty());
  flush_options again;
  again.list = "7";
  outcome missing = run(again, run_flush);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "the daemon holds no list 7\n");
}

TEST_F(commands, restore_flush_replaces_the_static_entries_in_one_datagram) {
  auto datagrams = [this] { return b.counters().control_datagrams; };
  std::uint64_t before = datagrams();
  outcome done = restore("add 2 10.0.0.1\nadd 2 10.0.0.2\nadd 1 10.1.0.1\n", true);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_THAT(done.out, HasSubstr("sent 1 datagram of 4 records"));
  EXPECT_THAT(done.out,
              HasSubstr("carried out 4 of 4 records: 2 added, 1 deleted, 1 already present"));
  EXPECT_EQ(datagrams(), before + 1);
  EXPECT_EQ(ranges(2), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(ranges(1), (std::vector<std::string>{"10.1.0.1", "10.9.0.1 learned"}))
      << "learned entries stay";
  status_options save;
  save.save = true;
  save.save_lists = {"blocklist"};
  outcome saved = run(save, run_status);
  EXPECT_EQ(saved.out, "# the static entries of veskorind's lists, as control lines\n"
                       "# list 2 (blocklist)\nadd 2 10.0.0.1\nadd 2 10.0.0.2\n");
}

TEST_F(commands, status_of_a_list_the_daemon_lacks_prints_only_the_error) {
  status_options options;
  options.list = "9";
  outcome done = run(options, run_status);
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.err, "the daemon holds no list 9\n");
}

// What the format's own parser reads in `text`, or why it cannot.
std::string parsed_metrics(const std::string &text, bool &skipped) {
  daemon_bed::temp_file file("metrics.prom", text);
  // Debian's own interpreter, which holds Debian's parser package.
  const char *python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string command = fmt::format("{} {}/tests/metrics_format_check.py {} 2>&1", python,
                                    VESKORIN_SOURCE_DIR, file.path());
  std::string read;
  FILE *pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    read.append(buffer, n);
  int status = ::pclose(pipe);
  skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
  EXPECT_TRUE(skipped || status == 0) << read;
  return read;
}

TEST_F(commands, status_and_the_metrics_file_speak_the_prometheus_text_format) {
  (void)ctl({"del", "2", "10.0.0.99"});
  status_options options;
  options.format = "prometheus";
  outcome done = run(options, run_status);
  ASSERT_EQ(done.status, 0) << done.err;
  bool skipped = false;
  std::string samples = parsed_metrics(done.out, skipped);
  if (skipped)
    GTEST_SKIP() << samples;
  for (const char *sample : {
           "counter veskorin_queue_packets_total{queue=\"0\"} 1",
           "counter veskorin_queue_verdicts_total{queue=\"0\",verdict=\"accept\"} 1",
           "counter veskorin_queue_unfiltered_packets_total{queue=\"0\"} 0",
           "counter veskorin_queue_socket_enobufs_total{} 0",
           "counter veskorin_reloads_total{outcome=\"failed\"} 0",
           "gauge veskorin_list_entries{kind=\"static\",list=\"2\",name=\"blocklist\"} 2",
           "gauge veskorin_list_entries{kind=\"dynamic\",list=\"1\",name=\"udp-senders\"} 1",
           "counter veskorin_control_records_total{outcome=\"refused\"} 1",
           "counter veskorin_notification_records_total{op=\"add\"} 1",
           "histogram veskorin_timer_lag_ticks_count{} ",
           "counter veskorin_rule_packets_total{chain=\"INPUT\",file=",
       })
    EXPECT_THAT(samples, HasSubstr(sample));
  // The daemon's own file: the same families, without the names of lists.
  std::string path = b.runtime_dir + "/veskorin.prom";
  veskorind::metrics_file file(path, b.daemon(), *b.sockets, b.logger());
  ASSERT_TRUE(file.write());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string from_file = parsed_metrics(text, skipped);
  EXPECT_THAT(from_file, HasSubstr("gauge veskorin_list_entries{kind=\"static\",list=\"2\"} 2"));
  EXPECT_FALSE(std::filesystem::exists(path + "." + std::to_string(::getpid()) + ".tmp"));
}

TEST_F(commands, the_metrics_file_is_written_at_start_and_every_ten_seconds) {
  std::string path = b.runtime_dir + "/every.prom";
  veskorind::metrics_file file(path, b.daemon(), *b.sockets, b.logger());
  auto tend_and_take = [&] {
    file.tend();
    return std::filesystem::remove(path);
  };
  EXPECT_TRUE(tend_and_take()) << "at once";
  b.move_ticks(999);
  EXPECT_FALSE(tend_and_take()) << "not before ten seconds";
  b.move_ticks(1);
  EXPECT_TRUE(tend_and_take()) << "ten seconds on";
}

TEST_F(commands, a_metrics_file_that_cannot_be_written_is_logged_once) {
  std::string path = b.runtime_dir + "/no-such-dir/veskorin.prom";
  veskorind::metrics_file file(path, b.daemon(), *b.sockets, b.logger());
  EXPECT_FALSE(file.write());
  EXPECT_FALSE(file.write());
  std::string log = b.log_text();
  EXPECT_EQ(log.find("metrics: "), log.rfind("metrics: ")) << log;
  EXPECT_THAT(log, HasSubstr("cannot be written"));
}

} // namespace
