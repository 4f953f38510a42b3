// The daemon's log lines: stamped with the time and a level, or with the
// journal's priority prefixes when stderr is the journal.
#include "daemon/core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

void write_each_level(veskorind::logger &log) {
  log.error("e");
  log.warning("w");
  log.info("i");
  log.write(veskorind::level::debug, "d");
}

TEST(daemon_log_test, lines_carry_a_stamp_or_the_journal_priority) {
  std::ostringstream journal;
  veskorind::logger to_journal(journal, veskorind::log_style::journal);
  write_each_level(to_journal);
  EXPECT_EQ(journal.str(), "<3>e\n<4>w\n<6>i\n<7>d\n");

  std::ostringstream stamped;
  veskorind::logger to_file(stamped);
  write_each_level(to_file);
  EXPECT_THAT(stamped.str(), ::testing::MatchesRegex(
                                 "([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{"
                                 "3}Z (error: e|warning: w|info: i|debug: d)\n){4}"));
}

TEST(daemon_log_test, the_journal_stream_is_told_by_its_device_and_inode) {
  const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-stream";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string mine = device + ":" + std::to_string(status.st_ino);
  struct stream_case {
    const char *what;
    const char *value; // none: unset
    bool journal;
  };
  const stream_case cases[] = {
      {"names the descriptor", mine.c_str(), true},
      {"names another stream", "1:2", false},
      {"only the device", device.c_str(), false},
      {"empty", "", false},
      {"unset", nullptr, false},
  };
  for (const stream_case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value)
      ::setenv("JOURNAL_STREAM", c.value, 1);
    else
      ::unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(veskorind::is_journal_stream(fd), c.journal);
  }
  ::unsetenv("JOURNAL_STREAM");
  ::close(fd);
  ::unlink(path.c_str());
}

} // namespace
