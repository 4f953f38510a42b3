// The names file that every list command reads: only a regular file that
// nobody but root and its reader may write, of bounded size, and an error
// that echoes a word of it shows it escaped and shortened. An unknown name
// gets one message, whichever command reads it.
#include "report/list_names.hpp"

#include "frontend/input_error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A directory of the test's own, removed at the end.
class names_dir {
public:
  names_dir()
      : dir_(std::filesystem::path(::testing::TempDir()) /
             ("names-" + std::to_string(::getpid()) + "-" + std::to_string(++made_))) {
    std::filesystem::create_directories(dir_);
  }
  ~names_dir() { std::filesystem::remove_all(dir_); }
  names_dir(const names_dir &) = delete;
  names_dir &operator=(const names_dir &) = delete;

  // A file of `text` with `mode`, whatever the umask.
  [[nodiscard]] std::string file(const std::string &name, const std::string &text,
                                 mode_t mode = 0644) const {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  [[nodiscard]] std::string path(const std::string &name) const { return (dir_ / name).string(); }

private:
  static inline int made_ = 0;
  std::filesystem::path dir_;
};

std::string load_error(const std::string &path) {
  try {
    (void)list_names::load(path, true);
  } catch (const input_error &fault) {
    return fault.what();
  }
  return "";
}

TEST(names_file, only_a_regular_file_that_no_one_else_may_write_is_read) {
  names_dir dir;
  const std::string text = "2 blocklist\n";
  std::string fifo = dir.path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct refused_case {
    std::string path;
    const char *said;
  };
  const refused_case cases[] = {
      {fifo, ": not a regular file"}, // opened without waiting for a writer
      {"/dev/zero", ": not a regular file"},
      {dir.path(""), ": not a regular file"},
      {dir.file("everyone", text, 0666), ": writable by everyone (mode 0666): refused"},
      {dir.file("group", text, 0664), ": writable by its group (mode 0664): refused"},
      {dir.file("large", std::string(largest_names_file + 1, '#')),
       ": larger than 1048576 bytes: too large for a names file"},
  };
  for (const refused_case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(load_error(c.path), HasSubstr(c.path + c.said));
  }
  EXPECT_EQ(load_error(dir.file("at-the-cap", std::string(largest_names_file, '#'))), "");

  std::string others = dir.file("others", text);
  if (::geteuid() == 0 && ::chown(others.c_str(), 4321, 4321) == 0) {
    EXPECT_THAT(load_error(others), HasSubstr(others + ": owned by uid 4321, neither root nor"));
  }
  EXPECT_EQ(load_error(dir.file("mine", text)), "");
}

TEST(names_file, a_word_is_echoed_escaped_and_shortened) {
  names_dir dir;
  std::string escape = dir.file("escape", "2 \x1b[2Jred\n");
  std::string error = load_error(escape);
  EXPECT_THAT(error, HasSubstr("'\\x1b[2Jred' is not a list name"));
  EXPECT_THAT(error, Not(HasSubstr("\x1b")));

  std::string long_name = dir.file("long", "2 " + std::string(100000, 'a') + "\n");
  error = load_error(long_name);
  EXPECT_THAT(error, HasSubstr("'" + std::string(40, 'a') + "...' is not a list name"));
  EXPECT_LT(error.size(), 400u);

  std::string long_id = dir.file("long-id", std::string(100000, '7') + " blocklist\n");
  EXPECT_LT(load_error(long_id).size(), 400u);

  list_names names;
  try {
    (void)names.resolve("\x1b]0;title\x07" + std::string(1000, 'x'));
    ADD_FAILURE() << "resolved";
  } catch (const input_error &fault) {
    EXPECT_THAT(fault.what(), HasSubstr("no list is named '\\x1b]0;title\\x07xxx"));
    EXPECT_LT(std::string(fault.what()).size(), 200u);
  }
}

TEST(names_file, each_bad_line_says_it_is_a_names_file_and_what_it_expected) {
  names_dir dir;
  struct line_case {
    const char *text;
    const char *said;
  };
  const line_case cases[] = {
      {"add 2 192.0.2.0/24\n",
       ":1: a control line, of the kind that start lists hold (the daemon's is "
       "/etc/veskorin/start.ctl), where a list's name was expected (a names file, of lines ID "
       "NAME)"},
      {"# names\n2 blocklist\nblocklist 3\n",
       ":3: bad number 'blocklist' for a list id (a names file, of lines ID NAME)"},
      {"2 blocklist extra\n",
       ":1: a line names one list: ID NAME (a names file, of lines ID NAME)"},
  };
  for (const line_case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = dir.file("bad", c.text);
    EXPECT_EQ(load_error(path), path + c.said);
  }
}

TEST(names_file, an_unknown_name_gets_one_message_naming_the_names_there_are) {
  names_dir dir;
  list_names names = list_names::load(dir.file("names", "2 blocklist\n1 udp-senders\n"), true);
  EXPECT_THAT([&] { (void)names.resolve("blocklst"); },
              ::testing::ThrowsMessage<input_error>(
                  "no list is named 'blocklst' (names: blocklist, udp-senders)"));
  EXPECT_THAT([] { (void)list_names{}.resolve("blocklist"); },
              ::testing::ThrowsMessage<input_error>(
                  "no list is named 'blocklist' (no names file gives names)"));

  std::string many;
  for (int id = 0; id < 20; ++id)
    many += std::to_string(id) + " list" + std::to_string(100 + id) + "\n";
  list_names lots = list_names::load(dir.file("many", many), true);
  EXPECT_THAT([&] { (void)lots.resolve("nosuch"); },
              ::testing::ThrowsMessage<input_error>(HasSubstr("list107 and 12 more)")));
}

// VESKORIN_NAMES names the file of a command given no --lists-file; set
// and empty, none is read.
TEST(names_file, the_environment_names_the_file_or_none) {
  names_dir dir;
  std::string file = dir.file("names", "2 blocklist\n");
  std::ostringstream err;
  ::setenv(names_file_variable, file.c_str(), 1);
  std::optional<list_names> named = names_for_command("", err);
  ::setenv(names_file_variable, "", 1);
  std::optional<list_names> none = names_for_command("", err);
  std::optional<list_names> given = names_for_command(file, err);
  ::setenv(names_file_variable, dir.path("missing").c_str(), 1);
  std::optional<list_names> missing = names_for_command("", err);
  ::unsetenv(names_file_variable);

  ASSERT_TRUE(named && none && given);
  EXPECT_EQ(named->label(2), "2 (blocklist)");
  EXPECT_EQ(none->label(2), "2");
  EXPECT_EQ(given->label(2), "2 (blocklist)");
  EXPECT_FALSE(missing);
  EXPECT_EQ(err.str(), dir.path("missing") + ": cannot be opened: No such file or directory\n");
}

} // namespace
