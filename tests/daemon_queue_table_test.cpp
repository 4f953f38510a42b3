// The kernel's table of bound packet queues as the daemon reads it, and
// the ids it counts as packets that never reached its socket.
#include "daemon/queue/queue_table.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

using veskorind::queue_table_row;

// As this kernel writes its lines: "%5u %6u %5u %1u %5u %5u %5u %8u %2d".
constexpr const char *two_queues = "    0  20766  1024 2    60     0     0     1024  1\n"
                                   "65535 4294967295   12 2    60     3     4 4294967295  1\n";

TEST(daemon_queue_table_test, lines_give_rows_and_a_bad_line_names_itself) {
  const queue_table_row first{.queue = 0,
                              .port = 20766,
                              .waiting = 1024,
                              .copy_mode = 2,
                              .copy_range = 60,
                              .queue_dropped = 0,
                              .user_dropped = 0,
                              .id_sequence = 1024};
  const queue_table_row last{.queue = 65535,
                             .port = 4294967295u,
                             .waiting = 12,
                             .copy_mode = 2,
                             .copy_range = 60,
                             .queue_dropped = 3,
                             .user_dropped = 4,
                             .id_sequence = 4294967295u};
  struct table_case {
    const char *what;
    std::string text;
    std::vector<queue_table_row> rows;
    std::string error;
  };
  const std::string name = veskorind::queue_table_path;
  const table_case cases[] = {
      {"two queues", two_queues, {first, last}, ""},
      {"no queue bound", "", {}, ""},
      {"no newline at the end, eight columns, tabs", "0\t20766 1024 2 60 0 0 1024", {first}, ""},
      {"columns beyond the ninth", "0 20766 1024 2 60 0 0 1024 1 7 8\n", {first}, ""},
      {"a short line",
       std::string(two_queues).substr(0, 51) + "1 2 3 4 5 6 7\n" + two_queues,
       {first},
       name + ":2: 7 columns, 8 expected"},
      {"an empty line", "\n", {}, name + ":1: 0 columns, 8 expected"},
      {"not a number",
       "0 20766 1024 2 60 -1 0 1024 1\n",
       {},
       name + ":1: column 6 is '-1', not a number"},
      {"a number too large",
       "0 20766 1024 2 60 0 0 4294967296 1\n",
       {},
       name + ":1: column 8 is '4294967296', not a number"},
      {"a queue number too large",
       "65536 1 0 2 60 0 0 0 1\n",
       {},
       name + ":1: queue number 65536 is above 65535"},
  };
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.what);
    const veskorind::queue_table table = veskorind::parse_queue_table(c.text);
    EXPECT_EQ(table.rows, c.rows);
    EXPECT_EQ(table.error, c.error);
  }
}

TEST(daemon_queue_table_test, a_file_is_read_whole_and_a_missing_one_is_an_error) {
  const std::filesystem::path path =
      std::filesystem::path(::testing::TempDir()) / (std::to_string(::getpid()) + "-queues");
  std::string text;
  for (int queue = 0; queue < 200; ++queue) // more than one read's worth
    text += std::to_string(queue) + " 20766 0 2 60 0 0 " + std::to_string(queue) + " 1\n";
  std::ofstream(path) << text;

  const veskorind::queue_table table = veskorind::read_queue_table(path.string());
  EXPECT_EQ(table.error, "");
  ASSERT_EQ(table.rows.size(), 200u);
  EXPECT_EQ(table.rows.back().id_sequence, 199u);

  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (int read = 0; read < 2; ++read) // read again through one descriptor
    EXPECT_EQ(veskorind::read_queue_table(fd, path.string()).rows.size(), 200u);
  ::close(fd);

  std::filesystem::remove(path);
  const veskorind::queue_table missing = veskorind::read_queue_table(path.string());
  EXPECT_TRUE(missing.rows.empty());
  EXPECT_EQ(missing.error, "cannot open " + path.string() + ": No such file or directory");
}

TEST(daemon_queue_table_test, skipped_ids_are_the_packets_that_never_came) {
  struct id_case {
    const char *what;
    std::optional<std::uint32_t> last;
    std::uint32_t id;
    std::uint32_t skipped;
  };
  const id_case cases[] = {
      {"the first packet", std::nullopt, 1, 0},
      {"four lost before the first", std::nullopt, 5, 4},
      {"the next", 3, 4, 0},
      {"three lost", 3, 7, 3},
      {"across the wrap", 0xfffffffe, 1, 2},
      {"the wrap itself", 0xffffffff, 0, 0},
      {"an id seen again", 5, 5, 0},
      {"an earlier id", 9, 4, 0},
  };
  for (const id_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(veskorind::ids_skipped(c.last, c.id), c.skipped);
  }
}

} // namespace
