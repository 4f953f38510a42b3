// veskorind whole, from its options to its exit status, on a fake queue:
// the start lists before the first packet, a clean stop, what a user can
// get wrong and the signals.
#include "daemon_bed.hpp"

#include "daemon/run.hpp"
#include "fastpath/cache.hpp"

#include "frontend/input_file.hpp"

#include "daemon/queue/dry_run_queue.hpp"

#include "tools/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using daemon_bed::fake_clock;
using daemon_bed::fake_queue;
using daemon_bed::packet_input;
using daemon_bed::queue_record;
using daemon_bed::temp_file;
using ::testing::HasSubstr;
using veskorind::verdict;
using bytes = std::vector<std::uint8_t>;

// Puts `n` behind the first octet 10, so ten(9) is 10.0.0.9. `n` has to stay below 0x1000000, or
// its top bits would mix into that octet.
constexpr u32 ten(u32 n) {
  return 0x0a000000 | n;
}
constexpr u32 BLOCKED = 0x0ac80003; // 10.200.0.3

bytes packet(u32 src, u8 protocol = 17) {
  return kernel::ipv4_packet(src, ten(9), protocol, 8);
}

const std::string examples = std::string(VESKORIN_SOURCE_DIR) + "/examples/";

constexpr const char *block_list_rules = "*filter\n"
                                         ":INPUT ACCEPT [0:0]\n"
                                         "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                                         "COMMIT\n";

// Builds the path but does not create the directory. The process id keeps test processes that run
// side by side apart; within one process the same name gives the same path, so each test picks
// names of its own.
std::string temp_dir(const std::string &name) {
  return (std::filesystem::path(::testing::TempDir()) / (std::to_string(::getpid()) + "-" + name))
      .string();
}

// One run of run_daemon on a fake queue that hands out `batches`.
struct daemon_run {
  veskorind::daemon_options options;
  std::vector<std::vector<packet_input>> batches;
  std::string missing_privilege;
  std::function<void(fake_queue &)> prepare_queue;
  std::optional<std::string> bind_error;
  std::function<void(const char *)> tell_manager;
  std::function<std::unique_ptr<fastpath::maps>(const std::vector<std::string> &)> open_fast_path;

  fake_clock clock;
  queue_record record;
  // Tells that opening the queue was tried, not that it succeeded: it is set before `bind_error`
  // is thrown.
  bool bound = false;
  int status = -1;
  std::string out, err;

  void run() {
    veskorind::daemon_environment environment;
    environment.time = &clock;
    environment.open_captures = veskorind::open_captures;
    environment.tell_manager = tell_manager;
    environment.missing_privilege = [this] { return missing_privilege; };
    environment.open_fast_path = open_fast_path;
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
    status = veskorind::run_daemon(options, environment, out_stream, err_stream);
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
                               "malformed; 0 unfiltered for a full socket, full at 0 of 0 "
                               "looks, 0 dropped by the kernel\n"));
  EXPECT_THAT(r.err, HasSubstr(" info: timer lag: p50 "));
  EXPECT_EQ(kernel::leftovers(), "");
  struct stat made {};
  ASSERT_EQ(::stat(runtime.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0750u);
  std::filesystem::remove_all(runtime);
}

// Maps that take everything and decide nothing.
class idle_maps final : public fastpath::maps {
public:
  void set_table(const fastpath::compiled_table &) override {}
  void set_list(std::uint32_t, const std::vector<fp_range> &) override {}
  void drop_list(std::uint32_t) override {}
  [[nodiscard]] std::vector<kernel::counters> counters() const override { return {}; }
  std::size_t learn(std::span<const fp_learned_key> keys, std::string &) override {
    return keys.size();
  }
  std::uint64_t forget(const fp_learned_key &) override { return 0; }
  [[nodiscard]] std::vector<std::pair<fp_learned_key, std::uint64_t>> renewals() const override {
    return {};
  }
};

TEST(daemon_run_test, a_fast_path_the_kernel_refuses_is_told_once_and_the_queue_filters_all) {
  temp_file rules("fast-rules.txt", block_list_rules);
  temp_file control("fast-control.txt", "add 2 10.200.0.3\n");
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "on");
    std::string runtime = temp_dir("runtime");
    std::filesystem::remove_all(runtime);
    daemon_run r;
    r.options.rules = rules.path();
    r.options.control = control.path();
    r.options.runtime_dir = runtime;
    r.options.queues = {0};
    r.options.fast_path = {"rx0", "rx1"};
    r.open_fast_path = [refused](const std::vector<std::string> &) {
      if (refused)
        throw std::runtime_error("the kernel refused the fast path's program: Operation not "
                                 "permitted");
      return std::make_unique<idle_maps>();
    };
    r.batches = {{packet_input{.bytes = packet(BLOCKED)}, packet_input{.bytes = packet(ten(1))}}};
    r.run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.record.verdicts,
              (std::vector<std::vector<verdict>>{{verdict::drop, verdict::accept}}));
    const std::string off = " warning: fast path off: the kernel refused the fast path's program: "
                            "Operation not permitted; every packet goes to the queue\n";
    const std::string on = " info: fast path on at the ingress of rx0, rx1: what the rules of "
                           "INPUT prove is decided there, accepted packets carry mark 0x40000000\n";
    EXPECT_THAT(r.err, HasSubstr(refused ? off : on));
    EXPECT_EQ(r.err.find(" fast path o"), r.err.rfind(" fast path o")) << "told once";
    std::filesystem::remove_all(runtime);
  }
}

TEST(daemon_run_test, a_fault_the_user_can_fix_is_told_and_nothing_is_bound) {
  temp_file good("fault-good.txt", block_list_rules);
  temp_file bad_line("fault-bad-line.txt", "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT --bogus\n");
  temp_file refused("fault-refused.txt",
                    "*filter\n:INPUT ACCEPT [0:0]\n:a - [0:0]\n:b - [0:0]\n-A a -j b\n-A b -j a\n"
                    "COMMIT\n");
  temp_file timed("fault-timed.txt", "@1 add 2 10.0.0.1\n");
  temp_file not_a_dir("fault-file", "");
  temp_file huge("fault-huge.txt", "");
  ASSERT_EQ(::truncate(huge.path().c_str(), static_cast<off_t>(text_input_cap + 1)), 0);
  const std::string fifo = temp_dir("fault-fifo");
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero = temp_dir("fault-zero");
  std::filesystem::remove(zero);
  std::filesystem::create_symlink("/dev/zero", zero);
  struct fault {
    const char *what;
    std::string rules;
    std::string control = "";
    std::string chain = "INPUT";
    std::string missing_privilege = "";
    std::string runtime_dir;
    std::optional<std::string> bind_error = std::nullopt;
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
      {.what = "no capability",
       .rules = good.path(),
       .missing_privilege = "binding the kernel's packet queue needs the capability CAP_NET_ADMIN",
       .runtime_dir = runtime,
       .told = "error: binding the kernel's packet queue needs the capability CAP_NET_ADMIN"},
      {.what = "a bad rule line",
       .rules = bad_line.path(),
       .runtime_dir = runtime,
       .told = "fault-bad-line.txt:3: "},
      {.what = "a refused rule",
       .rules = refused.path(),
       .runtime_dir = runtime,
       .told = "fault-refused.txt:6: the packet filter refused the rule"},
      {.what = "no rules file",
       .rules = good.path() + ".gone",
       .runtime_dir = runtime,
       .told = ".gone: cannot be opened"},
      {.what = "a directory as the rules file",
       .rules = runtime,
       .runtime_dir = runtime,
       .told = ": is a directory, not a regular file"},
      {.what = "a directory as the control file",
       .rules = good.path(),
       .control = runtime,
       .runtime_dir = runtime,
       .told = ": is a directory, not a regular file"},
      // Neither waited on nor read without end.
      {.what = "a FIFO with no writer as the rules file",
       .rules = fifo,
       .runtime_dir = runtime,
       .told = "fault-fifo: is a FIFO, not a regular file"},
      {.what = "a FIFO with no writer as the control file",
       .rules = good.path(),
       .control = fifo,
       .runtime_dir = runtime,
       .told = "fault-fifo: is a FIFO, not a regular file"},
      {.what = "a link to /dev/zero as the rules file",
       .rules = zero,
       .runtime_dir = runtime,
       .told = "fault-zero: is a character device, not a regular file"},
      {.what = "a rules file larger than the cap",
       .rules = huge.path(),
       .runtime_dir = runtime,
       .told = "fault-huge.txt: is larger than 64 MiB, the most a rule file may hold"},
      {.what = "standard input as the rules file, which a reload reads again",
       .rules = "-",
       .runtime_dir = runtime,
       .told = "-: standard input cannot be a rule file here; give a file"},
      {.what = "a timed control line",
       .rules = good.path(),
       .control = timed.path(),
       .runtime_dir = runtime,
       .told = "fault-timed.txt:1: a time such as '@1' has no place here"},
      {.what = "a chain packets do not enter",
       .rules = good.path(),
       .chain = "seen",
       .runtime_dir = runtime,
       .told = "--chain takes a chain that packets enter"},
      {.what = "a runtime directory that cannot be made",
       .rules = good.path(),
       .runtime_dir = not_a_dir.path() + "/veskorin",
       .told = "/veskorin cannot be created: Not a directory"},
      {.what = "a runtime directory everyone may write in",
       .rules = good.path(),
       .runtime_dir = open_to_all,
       .told = "is writable by everyone (mode 1777): refused"},
      {.what = "a runtime directory of another user",
       .rules = good.path(),
       .runtime_dir = chowned ? foreign : open_to_all,
       .told = chowned ? "is owned by uid 65534, not by the daemon's user" : "refused"},
      {.what = "a queue bound by another process",
       .rules = good.path(),
       .runtime_dir = runtime,
       .bind_error = "queue 0 is bound by another process",
       .told = "error: queue 0 is bound by another process"},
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
    EXPECT_EQ(kernel::leftovers(), "");
  }
  std::filesystem::remove_all(runtime);
  std::filesystem::remove_all(open_to_all);
  std::filesystem::remove_all(foreign);
  std::filesystem::remove(fifo);
  std::filesystem::remove(zero);
}

TEST(daemon_run_test, sighup_reloads_the_rules_between_batches_and_sigterm_stops) {
  temp_file rules("signal-rules.txt", "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n");
  std::string runtime = temp_dir("signal-runtime");
  daemon_run r;
  r.options.rules = rules.path();
  r.options.runtime_dir = runtime;
  r.options.queues = {0};
  r.batches = {{packet_input{.bytes = packet(ten(1))}}, {packet_input{.bytes = packet(ten(1))}}};
  // A descriptor that stays readable, as a busy kernel queue's does, for
  // a hundred receives.
  int ready = eventfd(100, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
  ASSERT_GE(ready, 0);
  fake_queue *bound = nullptr;
  // The file is read on a thread of its own and goes in between turns;
  // once the manager hears that the reload is over (the second READY=1),
  // one more batch comes.
  int readies = 0;
  r.tell_manager = [&bound, &readies, ready](const char *state) {
    if (std::string(state) == "READY=1" && ++readies == 2) {
      bound->add_batch({packet_input{.bytes = packet(ten(1))}});
      std::uint64_t two = 2;
      (void)::write(ready, &two, sizeof two);
    }
  };
  r.prepare_queue = [&rules, ready, &r, &bound](fake_queue &queue) {
    bound = &queue;
    queue.set_fd(ready);
    queue.endless = true;
    queue.on_receive = [&rules, &record = r.record](std::size_t receive) {
      if (receive == 2) {
        rules.write("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -s 10.0.0.1 -j DROP\nCOMMIT\n");
        std::raise(SIGHUP);
      } else if (record.verdicts.size() == 3) {
        std::raise(SIGTERM);
      }
    };
  };
  r.run();
  EXPECT_EQ(r.status, 0) << r.err;
  // The batches received before the reload was over met the old rules;
  // the one after it the new.
  EXPECT_EQ(r.record.verdicts, (std::vector<std::vector<verdict>>{
                                   {verdict::accept}, {verdict::accept}, {verdict::drop}}));
  EXPECT_THAT(r.err, HasSubstr("SIGHUP: reloading the rules"));
  EXPECT_THAT(r.err, HasSubstr("signal-rules.txt: 1 rules"));
  EXPECT_THAT(r.err, HasSubstr("SIGTERM: stopping"));
  EXPECT_EQ(kernel::leftovers(), "");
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
      EXPECT_THROW((void)veskorind::parse_queues(c.words), std::invalid_argument);
    else
      EXPECT_EQ(veskorind::parse_queues(c.words), c.queues);
  }
}

} // namespace
