// The metrics file's directory: opened once and written in through its
// descriptor, so that a link put in the path later sends the file nowhere
// else; refused, as the runtime directory is, when another user owns it or
// may write in it, and tried again at the next write.
#include "daemon_socket_bed.hpp"

#include "daemon/sockets/metrics_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using socket_bed::bed;
using socket_bed::learning_rules;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

TEST(daemon_metrics_file_test, a_link_put_in_place_of_the_directory_later_sends_the_file_nowhere) {
  bed b(learning_rules);
  b.start();
  const std::string dir = b.runtime_dir + "/metrics";
  const std::string elsewhere = b.runtime_dir + "/elsewhere";
  fs::create_directories(dir);
  fs::create_directories(elsewhere);
  veskorind::metrics_file file(dir + "/veskorin.prom", b.daemon(), *b.sockets, b.logger());
  ASSERT_TRUE(file.write());
  ASSERT_TRUE(fs::exists(dir + "/veskorin.prom"));

  // Whoever could change the path swaps the directory for a link.
  fs::rename(dir, dir + ".moved");
  fs::create_directory_symlink(elsewhere, dir);
  fs::remove(dir + ".moved/veskorin.prom");
  EXPECT_TRUE(file.write());
  EXPECT_TRUE(fs::exists(dir + ".moved/veskorin.prom")) << "written in the directory opened first";
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing went through the link";
  EXPECT_EQ(b.stop(), "");
}

TEST(daemon_metrics_file_test, a_directory_that_others_could_swap_the_file_in_is_refused) {
  bed b(learning_rules);
  b.start();
  struct refused_dir {
    const char *what;
    mode_t mode;
    bool foreign;      // owned by uid 65534
    bool link = false; // the directory named is a link to one
    const char *told;
  };
  const refused_dir cases[] = {
      {.what = "writable by everyone",
       .mode = 01777,
       .foreign = false,
       .told = "is writable by everyone (mode 1777): refused, since they could put a link in "
               "place of the file"},
      {.what = "writable by its group",
       .mode = 0775,
       .foreign = false,
       .told = "is writable by its group (mode 0775): refused"},
      {.what = "owned by another user",
       .mode = 0755,
       .foreign = true,
       .told = "is owned by uid 65534, not by the daemon's user"},
      {.what = "a link to a directory",
       .mode = 0755,
       .foreign = false,
       .link = true,
       .told = "is a symbolic link: refused"},
  };
  int made = 0;
  for (const refused_dir &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string real = b.runtime_dir + "/refused-" + std::to_string(++made);
    fs::create_directories(real);
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    if (c.foreign && ::chown(real.c_str(), 65534, 65534) != 0) {
      ADD_FAILURE() << "cannot give a directory to uid 65534 (not root?)";
      continue;
    }
    std::string dir = real;
    if (c.link) {
      dir = real + ".link";
      fs::create_directory_symlink(real, dir);
    }
    const std::string path = dir + "/veskorin.prom";
    veskorind::metrics_file file(path, b.daemon(), *b.sockets, b.logger());
    EXPECT_FALSE(file.write());
    EXPECT_THAT(b.log_text(), HasSubstr("metrics: " + path + " cannot be written: the directory " +
                                        dir + " " + c.told));
    EXPECT_TRUE(fs::is_empty(real));
  }

  // Set right, the directory is taken at the next write.
  const std::string later = b.runtime_dir + "/refused-1";
  ASSERT_EQ(::chmod(later.c_str(), 0755), 0);
  veskorind::metrics_file file(later + "/veskorin.prom", b.daemon(), *b.sockets, b.logger());
  ASSERT_EQ(::chmod(later.c_str(), 0777), 0);
  EXPECT_FALSE(file.write());
  ASSERT_EQ(::chmod(later.c_str(), 0755), 0);
  EXPECT_TRUE(file.write());
  EXPECT_TRUE(fs::exists(later + "/veskorin.prom"));
  EXPECT_THAT(b.log_text(), HasSubstr("metrics: " + later + "/veskorin.prom written again"));
  EXPECT_EQ(b.stop(), "");
}

} // namespace
