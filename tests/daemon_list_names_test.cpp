// The names file of the list commands: its lines, what a bad one says,
// and names in control lines turned into numbers.
#include "daemon_bed.hpp"

#include "frontend/input_error.hpp"

#include "report/list_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;

constexpr const char *names_text = "# the lists of the test\n"
                                   "2 blocklist\n"
                                   "1 udp-senders   # learned\n";

TEST(list_names_test, a_bad_line_names_its_file_and_line) {
  struct names_case {
    const char *text;
    const char *error; // "" for none
  };
  const names_case cases[] = {
      {"2 blocklist\n\n# comment\n1 udp.senders-1 # trailing\n", ""},
      {"2 blocklist\nblocklist 3\n", ":2: bad number 'blocklist' for a list id"},
      {"2 blocklist extra\n", ":1: a line names one list: ID NAME"},
      {"2 9lives\n", ":1: '9lives' is not a list name"},
      {"2 a\n2 b\n", ":2: list 2 is named already, on line 1"},
      {"2 a\n3 a\n", ":2: the name 'a' is taken already, on line 1"},
  };
  for (const names_case &c : cases) {
    SCOPED_TRACE(c.text);
    daemon_bed::temp_file file("names-case.txt", c.text);
    std::string error;
    try {
      (void)list_names::load(file.path(), true);
    } catch (const input_error &fault) {
      error = fault.what();
    }
    if (*c.error == '\0')
      EXPECT_EQ(error, "");
    else
      EXPECT_THAT(error, HasSubstr(file.path() + c.error));
  }
  EXPECT_NO_THROW((void)list_names::load("/nonexistent/lists", false));
  EXPECT_THROW((void)list_names::load("/nonexistent/lists", true), input_error);
}

TEST(list_names_test, names_in_control_lines_become_numbers_and_nothing_else_changes) {
  daemon_bed::temp_file file("names-control.txt", names_text);
  list_names names = list_names::load(file.path(), true);
  EXPECT_EQ(names.numbered_control("add blocklist 10.0.0.1\n# blocklist\n@3 del udp-senders "
                                   "10.0.0.2 # blocklist\nadd nosuch 1.2.3.4\nadd 7 1.2.3.4"),
            "add 2 10.0.0.1\n# blocklist\n@3 del 1 10.0.0.2 # blocklist\nadd nosuch "
            "1.2.3.4\nadd 7 1.2.3.4");
  EXPECT_EQ(names.resolve("12"), 12u);
  EXPECT_THAT([&] { (void)names.resolve("nosuch"); },
              ::testing::ThrowsMessage<input_error>(HasSubstr("blocklist, udp-senders")));
}

} // namespace
