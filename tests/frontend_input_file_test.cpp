// Opening an input that must be a regular file within a cap, or standard
// input where the caller takes "-": what each kind of input is told, and
// that no FIFO is waited on.
#include "frontend/input_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr input_rule small{.cap = 10, .what = "a small file", .standard_input = true};
constexpr input_rule no_stdin{.cap = 10, .what = "a small file"};

// Standard input reads `bytes` from a pipe while `read` runs.
template <typename Read> auto with_stdin(const std::string &bytes, Read read) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);
  int saved = ::dup(STDIN_FILENO);
  ::dup2(ends[0], STDIN_FILENO);
  ::close(ends[0]);
  auto restore = [saved] {
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  };
  try {
    auto result = read();
    restore();
    return result;
  } catch (...) {
    restore();
    throw;
  }
}

// What reading `path` as `rule` gives: its bytes, or the error.
std::string read_or_error(const std::string &path, const input_rule &rule) {
  try {
    return "read: " + read_regular_input(path, rule);
  } catch (const input_error &error) {
    return error.what();
  }
}

TEST(input_file_test, only_a_regular_file_or_standard_input_within_the_cap_is_read) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("input-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string fits = (dir / "fits").string(), large = (dir / "large").string(),
                    fifo = (dir / "fifo").string(), link = (dir / "link").string();
  std::ofstream(fits) << "0123456789";
  std::ofstream(large) << "0123456789a";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fits, link);
  struct input_case {
    const char *what;
    std::string path;
    const input_rule &rule;
    std::string told;
  };
  const input_case cases[] = {
      {"a file at the cap", fits, small, "read: 0123456789"},
      {"a link to one", link, small, "read: 0123456789"},
      {"a file over the cap", large, small,
       large + ": is larger than 10 bytes, the most a small "
               "file may hold"},
      {"a FIFO with no writer", fifo, small, fifo + ": is a FIFO, not a regular file"},
      {"a directory", dir.string(), small, dir.string() + ": is a directory, not a regular file"},
      {"a character device", "/dev/null", small,
       "/dev/null: is a character device, not a regular file"},
      {"a file that is not there", fits + ".gone", small,
       fits + ".gone: cannot be opened: No such file or directory"},
      {"standard input where it is not taken", "-", no_stdin,
       "-: standard input cannot be a small file here; give a file"},
  };
  for (const input_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_or_error(c.path, c.rule), c.told);
  }
  // Standard input has no size to look at first: the cap holds as it is read.
  EXPECT_EQ(with_stdin("0123456789", [] { return read_or_error("-", small); }), "read: 0123456789");
  EXPECT_EQ(with_stdin("0123456789a", [] { return read_or_error("-", small); }),
            "stdin: is larger than 10 bytes, the most a small file may hold");
  fs::remove_all(dir);
}

} // namespace
