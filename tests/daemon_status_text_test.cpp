// The text of `veskorin status` beside a running daemon: a queue that no
// packet has reached for a while is asked about.
#include "daemon_socket_bed.hpp"

#include "tools/commands.hpp"
#include "tools/daemon_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using socket_bed::bed;
using socket_bed::learning_rules;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(status_text_test, a_queue_that_no_packet_reached_in_ten_seconds_is_asked_about) {
  bed quiet(learning_rules);
  quiet.start();
  auto shown = [&quiet] {
    status_options options;
    options.runtime_dir = quiet.runtime_dir;
    std::ostringstream out, err;
    int status = 0;
    quiet.run_beside([&] { status = run_status(options, out, err); });
    EXPECT_EQ(status, 0) << err.str();
    return out.str();
  };
  const std::string asked = "queue 0 has had no packet in";
  quiet.move_ticks(999);
  EXPECT_THAT(shown(), Not(HasSubstr(asked)));
  quiet.move_ticks(1);
  EXPECT_THAT(shown(), HasSubstr(asked + " 10.00 s: is a rule of the system's packet filter "
                                         "sending packets to it?"));
  EXPECT_EQ(quiet.stop(), "");
}

} // namespace
