// veskorind whole, from its options to its exit status, on a fake queue:
// the start lists before the first packet, a clean stop, what a user can
// get wrong, the signals, and the dry run on a capture, which must tell
// what a JSON replay of the same inputs tells.
#include "daemon_bed.hpp"

#include "daemon/run.hpp"

#include "tools/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using daemon_bed::fake_clock;
using daemon_bed::fake_queue;
using daemon_bed::packet_input;
using daemon_bed::queue_record;
using daemon_bed::temp_file;
using live::verdict;
using ::testing::HasSubstr;
using bytes = std::vector<std::uint8_t>;

constexpr u32 ten(u32 n) {
  return 0x0a000000 | n;
}
constexpr u32 BLOCKED = 0x0ac80003; // 10.200.0.3

bytes packet(u32 src, u8 protocol = 17) {
  return host::ipv4_packet(src, ten(9), protocol, 8);
}

const std::string examples = std::string(VESKORIN_SOURCE_DIR) + "/examples/";

constexpr const char *block_list_rules = "*filter\n"
                                         ":INPUT ACCEPT [0:0]\n"
                                         "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                                         "COMMIT\n";

std::string temp_dir(const std::string &name) {
  return (std::filesystem::path(::testing::TempDir()) / (std::to_string(::getpid()) + "-" + name))
      .string();
}

// One run of run_daemon on a fake queue that hands out `batches`.
struct daemon_run {
  live::daemon_options options;
  std::vector<std::vector<packet_input>> batches;
  std::string missing_privilege;
  std::function<void(fake_queue &)> prepare_queue;
  std::optional<std::string> bind_error;

  fake_clock clock;
  queue_record record;
  bool bound = false;
  int status = -1;
  std::string out, err;

  void run() {
    live::daemon_environment environment;
    environment.time = &clock;
    environment.missing_privilege = [this] { return missing_privilege; };
    environment.open_queue = [this](std::span<const std::uint16_t>) {
      bound = true;
      if (bind_error)
        throw std::runtime_error(*bind_error);
      auto queue = std::make_unique<fake_queue>(record);
      for (const auto &batch : batches)
        queue->add_batch(batch);
      if (prepare_queue)
        prepare_queue(*queue);
      return queue;
    };
    std::ostringstream out_stream, err_stream;
    status = live::run_daemon(options, environment, out_stream, err_stream);
    out = out_stream.str();
    err = err_stream.str();
  }
};

TEST(daemon_run_test, the_start_lists_come_before_the_first_packet_and_the_stop_is_clean) {
  temp_file rules("run-rules.txt", block_list_rules);
  temp_file control("run-control.txt", "add 2 10.200.0.3\n");
  std::string runtime = temp_dir("runtime");
  std::filesystem::remove_all(runtime);
  daemon_run r;
  r.options.rules = rules.path();
  r.options.control = control.path();
  r.options.runtime_dir = runtime;
  r.options.queues = {0};
  r.batches = {{packet_input{.bytes = packet(BLOCKED)}, packet_input{.bytes = packet(ten(1))},
                packet_input{.bytes = bytes(40, 0x60), .protocol = 0x86dd}}};
  r.run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.record.verdicts,
            (std::vector<std::vector<verdict>>{{verdict::drop, verdict::accept, verdict::accept}}));
  EXPECT_THAT(r.err, HasSubstr(" info: queue 0: 3 packets, 2 accepted, 1 dropped, 1 not IPv4, 0 "
                               "malformed, 0 ENOBUFS\n"));
  EXPECT_THAT(r.err, HasSubstr(" info: timer lag: p50 "));
  EXPECT_EQ(host::leftovers(), "");
  struct stat made {};
  ASSERT_EQ(::stat(runtime.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0750u);
  std::filesystem::remove_all(runtime);
}

TEST(daemon_run_test, a_fault_the_user_can_fix_is_told_and_nothing_is_bound) {
  temp_file good("fault-good.txt", block_list_rules);
  temp_file bad_line("fault-bad-line.txt", "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT --bogus\n");
  temp_file refused("fault-refused.txt",
                    "*filter\n:INPUT ACCEPT [0:0]\n:a - [0:0]\n:b - [0:0]\n-A a -j b\n-A b -j a\n"
                    "COMMIT\n");
  temp_file timed("fault-timed.txt", "@1 add 2 10.0.0.1\n");
  temp_file not_a_dir("fault-file", "");
  struct fault {
    const char *what;
    std::string rules;
    std::string control;
    std::string chain = "INPUT";
    std::string missing_privilege;
    std::string runtime_dir;
    std::optional<std::string> bind_error;
    const char *told;
  };
  const std::string runtime = temp_dir("fault-runtime");
  // Runtime directories that another user could put files in.
  const std::string open_to_all = temp_dir("fault-open");
  std::filesystem::create_directories(open_to_all);
  ::chmod(open_to_all.c_str(), 01777);
  const std::string foreign = temp_dir("fault-foreign");
  std::filesystem::create_directories(foreign);
  bool chowned = ::chown(foreign.c_str(), 65534, 65534) == 0;
  const fault cases[] = {
      {"no capability",
       good.path(),
       "",
       "INPUT",
       "binding the kernel's packet queue needs the capability CAP_NET_ADMIN",
       runtime,
       {},
       "error: binding the kernel's packet queue needs the capability CAP_NET_ADMIN"},
      {"a bad rule line", bad_line.path(), "", "INPUT", "", runtime, {}, "fault-bad-line.txt:3: "},
      {"a refused rule",
       refused.path(),
       "",
       "INPUT",
       "",
       runtime,
       {},
       "fault-refused.txt:6: the packet filter refused the rule"},
      {"no rules file",
       good.path() + ".gone",
       "",
       "INPUT",
       "",
       runtime,
       {},
       ".gone: cannot be opened"},
      {"a directory as the rules file",
       runtime,
       "",
       "INPUT",
       "",
       runtime,
       {},
       ": cannot read: Is a directory"},
      {"a directory as the control file",
       good.path(),
       runtime,
       "INPUT",
       "",
       runtime,
       {},
       ": cannot read: Is a directory"},
      {"a timed control line",
       good.path(),
       timed.path(),
       "INPUT",
       "",
       runtime,
       {},
       "fault-timed.txt:1: a time such as '@1' has no place here"},
      {"a chain packets do not enter",
       good.path(),
       "",
       "seen",
       "",
       runtime,
       {},
       "--chain takes a chain that packets enter"},
      {"a runtime directory that cannot be made",
       good.path(),
       "",
       "INPUT",
       "",
       not_a_dir.path() + "/veskorin",
       {},
       "/veskorin cannot be created: Not a directory"},
      {"a runtime directory everyone may write in",
       good.path(),
       "",
       "INPUT",
       "",
       open_to_all,
       {},
       "is writable by everyone (mode 1777): refused"},
      {"a runtime directory of another user",
       good.path(),
       "",
       "INPUT",
       "",
       chowned ? foreign : open_to_all,
       {},
       chowned ? "is owned by uid 65534, not by the daemon's user" : "refused"},
      {"a queue bound by another process", good.path(), "", "INPUT", "", runtime,
       "queue 0 is bound by another process", "error: queue 0 is bound by another process"},
  };
  for (const fault &c : cases) {
    SCOPED_TRACE(c.what);
    daemon_run r;
    r.options.rules = c.rules;
    r.options.control = c.control;
    r.options.chain = c.chain;
    r.options.runtime_dir = c.runtime_dir;
    r.options.queues = {0};
    r.missing_privilege = c.missing_privilege;
    r.bind_error = c.bind_error;
    r.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.told));
    EXPECT_EQ(r.bound, c.bind_error.has_value());
    EXPECT_TRUE(r.record.verdicts.empty());
    EXPECT_EQ(host::leftovers(), "");
  }
  std::filesystem::remove_all(runtime);
  std::filesystem::remove_all(open_to_all);
  std::filesystem::remove_all(foreign);
}

TEST(daemon_run_test, sighup_reloads_the_rules_between_batches_and_sigterm_stops) {
  temp_file rules("signal-rules.txt", "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n");
  std::string runtime = temp_dir("signal-runtime");
  daemon_run r;
  r.options.rules = rules.path();
  r.options.runtime_dir = runtime;
  r.options.queues = {0};
  r.batches = {{packet_input{.bytes = packet(ten(1))}},
               {packet_input{.bytes = packet(ten(1))}},
               {packet_input{.bytes = packet(ten(1))}}};
  // A descriptor that stays readable, as a busy kernel queue's does.
  int ready = eventfd(100, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
  ASSERT_GE(ready, 0);
  r.prepare_queue = [&rules, ready](fake_queue &queue) {
    queue.set_fd(ready);
    queue.endless = true;
    queue.on_receive = [&rules](std::size_t receive) {
      if (receive == 2) {
        rules.write("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -s 10.0.0.1 -j DROP\nCOMMIT\n");
        std::raise(SIGHUP);
      } else if (receive == 4) {
        std::raise(SIGTERM);
      }
    };
  };
  r.run();
  EXPECT_EQ(r.status, 0) << r.err;
  // The second batch was received with the signal; the reload comes after
  // it, before the third.
  EXPECT_EQ(r.record.verdicts, (std::vector<std::vector<verdict>>{
                                   {verdict::accept}, {verdict::accept}, {verdict::drop}}));
  EXPECT_THAT(r.err, HasSubstr("SIGHUP: reloading the rules"));
  EXPECT_THAT(r.err, HasSubstr("signal-rules.txt reloaded"));
  EXPECT_THAT(r.err, HasSubstr("SIGTERM: stopping"));
  EXPECT_EQ(host::leftovers(), "");
  ::close(ready);
  std::filesystem::remove_all(runtime);
}

TEST(daemon_run_test, queue_numbers_are_read_from_numbers_and_ranges) {
  struct queues_case {
    std::vector<std::string> words;
    std::vector<std::uint16_t> queues; // empty: refused
  };
  const queues_case cases[] = {
      {{}, {0}},
      {{"3"}, {3}},
      {{"2-4", "3", "7"}, {2, 3, 4, 7}},
      {{"65535"}, {65535}},
      {{"65536"}, {}},
      {{"4-2"}, {}},
      {{"1-"}, {}},
      {{"x"}, {}},
      {{"-1"}, {}},
  };
  for (const queues_case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    if (c.queues.empty())
      EXPECT_THROW((void)live::parse_queues(c.words), std::invalid_argument);
    else
      EXPECT_EQ(live::parse_queues(c.words), c.queues);
  }
}

// Ethernet frames of many sources over a minute: UDP and ping, with ARP
// frames and broken IPv4 headers among them.
void write_generated_capture(const std::string &path) {
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr);
  std::mt19937 random(20261223);
  std::int64_t micros = 1'700'000'000'000'000;
  for (int i = 0; i < 6000; ++i) {
    micros += std::uniform_int_distribution<std::int64_t>(0, 20'000)(random);
    u32 src = 0x0ac80000 | std::uniform_int_distribution<u32>(0, 400)(random); // 10.200.x.y
    u8 protocol = random() % 3 == 0 ? 1 : 17;
    bytes ip = host::ipv4_packet(src, ten(9), protocol, random() % 200);
    std::uint16_t type = 0x0800;
    if (i % 50 == 7)
      type = 0x0806;
    if (i % 97 == 11)
      ip[0] = 0x44;
    bytes frame{0x02,
                0,
                0,
                0,
                0,
                0x02,
                0x02,
                0,
                0,
                0,
                0,
                0x01,
                static_cast<std::uint8_t>(type >> 8),
                static_cast<std::uint8_t>(type)};
    frame.insert(frame.end(), ip.begin(), ip.end());
    pcap_pkthdr header{};
    header.ts.tv_sec = micros / 1'000'000;
    header.ts.tv_usec = micros % 1'000'000;
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char *>(dumper), &header, frame.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

// The untimed lines of examples/control.txt.
std::string untimed_example_control() {
  std::ifstream in(examples + "control.txt");
  std::string text, line;
  while (std::getline(in, line))
    if (!line.starts_with('@'))
      text += line + "\n";
  return text;
}

TEST(daemon_run_test, a_dry_run_tells_what_a_json_replay_of_the_same_inputs_tells) {
  temp_file control("dry-control.txt", untimed_example_control());
  temp_file lists("dry-lists.txt", "add 2 10.200.0.0/26\nadd 2 10.200.1.17\n");
  temp_file generated("dry-generated.pcap", "");
  write_generated_capture(generated.path());
  struct inputs {
    const char *what;
    std::string capture;
    std::string control;
  };
  const inputs cases[] = {
      {"the example", examples + "capture.pcap", control.path()},
      {"a generated capture", generated.path(), lists.path()},
  };
  for (const inputs &c : cases) {
    SCOPED_TRACE(c.what);
    daemon_run dry;
    dry.options.rules = examples + "rules.txt";
    dry.options.capture = c.capture;
    dry.options.control = c.control;
    dry.options.queues = {0};
    dry.missing_privilege = "a dry run needs no privilege";
    dry.run();
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_FALSE(dry.bound) << "a dry run binds no queue";

    replay_options replay;
    replay.rules = dry.options.rules;
    replay.captures = {c.capture};
    replay.control = c.control;
    replay.format = "json";
    replay.progress = false;
    std::ostringstream out, err;
    ASSERT_EQ(run_replay(replay, out, err), 0) << err.str();
    EXPECT_EQ(dry.out, out.str());
    EXPECT_THAT(dry.out, HasSubstr("\"type\":\"notification\""));
  }
}

} // namespace
