// A list's name works wherever its number does: in the rules (--src-id,
// --dst-id, --id) and the start list of veskorind and of a replay. Run on
// the example with names for its lists, both tell what they tell with its
// numbers; a name that no list has is refused with the one message for it.
#include "daemon_bed.hpp"

#include "daemon/run.hpp"

#include "daemon/queue/dry_run_queue.hpp"
#include "tools/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using daemon_bed::temp_file;
using ::testing::HasSubstr;

const std::string examples = std::string(VESKORIN_SOURCE_DIR) + "/examples/";

std::string text_of(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
    text.replace(at, from.size(), to), at += to.size();
  return text;
}

struct run_output {
  int status = -1;
  std::string out, err;
};

// The example's rules and control lines as files, with lists by number or
// by name.
struct inputs {
  explicit inputs(bool named)
      : rules("names-rules.txt", named ? with_names(text_of(examples + "rules.txt"))
                                       : text_of(examples + "rules.txt")),
        control("names-control.txt", named ? with_names(text_of(examples + "control.txt"))
                                           : text_of(examples + "control.txt")) {}
  static std::string with_names(std::string text) {
    text = replaced(text, "--src-id 2", "--src-id blocklist");
    text = replaced(text, "--id 1", "--id udp-senders");
    text = replaced(text, "--src-id 1", "--src-id udp-senders");
    text = replaced(text, "add 2 ", "add blocklist ");
    return replaced(text, "del 2 ", "del blocklist ");
  }
  temp_file rules, control;
};

const char *names_text = "2 blocklist\n1 udp-senders\n";

run_output dry_run(const inputs &in, const std::string &names, const std::string &control = "") {
  veskorind::daemon_options options;
  options.rules = in.rules.path();
  options.control = control.empty() ? in.control.path() : control;
  options.captures = {examples + "capture.pcap"};
  options.lists_file = names;
  options.drain = true;
  options.queues = {0};
  veskorind::daemon_environment environment;
  environment.missing_privilege = [] { return std::string("a dry run needs no privilege"); };
  environment.open_queue =
      [](std::span<const std::uint16_t>) -> std::unique_ptr<veskorind::packet_queue> {
    throw std::runtime_error("a dry run binds no queue");
  };
  environment.open_captures = veskorind::open_captures;
  std::ostringstream out, err;
  run_output run;
  run.status = veskorind::run_daemon(options, environment, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

run_output replay(const inputs &in, const std::string &names) {
  replay_options options;
  options.rules = in.rules.path();
  options.control = in.control.path();
  options.captures = {examples + "capture.pcap"};
  options.lists_file = names;
  options.drain = true;
  options.progress = false;
  std::ostringstream out, err;
  run_output run;
  run.status = run_replay(options, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// The rule lines as written are the only words that differ.
std::string numbered(const std::string &output) {
  std::string text = replaced(output, "--src-id blocklist", "--src-id 2");
  text = replaced(text, "--id udp-senders", "--id 1");
  return replaced(text, "--src-id udp-senders", "--src-id 1");
}

TEST(list_names_everywhere, the_daemon_and_replay_read_names_as_the_numbers_they_stand_for) {
  temp_file names("names-of-lists", names_text);
  inputs by_number(false);
  run_output numbers = dry_run(by_number, names.path());
  ASSERT_EQ(numbers.status, 0) << numbers.err;
  run_output numbers_replayed = replay(by_number, names.path());
  ASSERT_EQ(numbers_replayed.status, 0) << numbers_replayed.err;

  inputs by_name(true);
  ASSERT_THAT(text_of(by_name.rules.path()), HasSubstr("--src-id blocklist"));
  run_output named = dry_run(by_name, names.path());
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(numbered(named.out), numbers.out);
  run_output named_replay = replay(by_name, names.path());
  EXPECT_EQ(named_replay.status, 0) << named_replay.err;
  EXPECT_EQ(numbered(named_replay.out), numbers_replayed.out);
}

TEST(list_names_everywhere, a_name_no_list_has_is_refused_with_the_names_there_are) {
  temp_file names("names-of-lists", names_text);
  inputs by_name(true);
  by_name.control.write("add blocklst 10.0.0.1\n");
  const std::string said =
      by_name.control.path() + ":1: no list is named 'blocklst' (names: blocklist, udp-senders)";
  run_output daemon = dry_run(by_name, names.path());
  EXPECT_EQ(daemon.status, 1);
  EXPECT_THAT(daemon.err, HasSubstr(said));
  run_output replayed = replay(by_name, names.path());
  EXPECT_EQ(replayed.status, 1);
  EXPECT_THAT(replayed.err, HasSubstr(said));

  temp_file bad_names("bad-names", "add 2 10.0.0.1\n");
  daemon = dry_run(by_name, bad_names.path());
  EXPECT_EQ(daemon.status, 1);
  EXPECT_THAT(daemon.err, HasSubstr(bad_names.path() + ":1: a control line"));
}

// The service's start list was lists.txt before it was start.ctl: the old
// name is read, with a warning, when the new one is absent; a start list
// that holds names says what it is and what was expected.
TEST(list_names_everywhere, the_start_lists_old_name_is_read_with_a_warning) {
  temp_file names("names-of-lists", names_text);
  inputs in(true);
  run_output wanted = dry_run(in, names.path());
  ASSERT_EQ(wanted.status, 0) << wanted.err;

  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string start = (dir / "start.ctl").string(), old = (dir / "lists.txt").string();
  std::filesystem::copy_file(in.control.path(), old,
                             std::filesystem::copy_options::overwrite_existing);
  run_output from_old = dry_run(in, names.path(), start);
  EXPECT_EQ(from_old.status, 0) << from_old.err;
  EXPECT_EQ(from_old.out, wanted.out);
  EXPECT_THAT(from_old.err, HasSubstr(start + " is absent: reading the start list from " + old +
                                      ", its old name; rename it to " + start));

  std::filesystem::copy_file(names.path(), start);
  run_output mixed_up = dry_run(in, names.path(), start);
  EXPECT_EQ(mixed_up.status, 1);
  EXPECT_THAT(mixed_up.err,
              HasSubstr(start + ":1: a names line (ID NAME), where a control line was expected: "
                                "[@SECONDS] add|del LIST RANGE"));
  std::filesystem::remove_all(dir);
}

} // namespace
