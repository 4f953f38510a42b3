// replay's word when its arguments come in the wrong order: a capture
// given as the rules file is named as such, and no byte of it is echoed.
#include "tools/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using ::testing::HasSubstr;

TEST(replay_order_test, a_capture_given_as_rules_is_named_as_such_and_no_byte_is_echoed) {
  replay_options options;
  options.rules = std::string(VESKORIN_SOURCE_DIR) + "/examples/capture.pcap";
  options.captures = {std::string(VESKORIN_SOURCE_DIR) + "/examples/rules.txt"};
  options.chain = "input";
  std::ostringstream out, err;
  EXPECT_EQ(run_replay(options, out, err), exit_bad_input);
  EXPECT_THAT(err.str(), HasSubstr("capture.pcap: looks like a capture; the order is RULES "
                                   "CAPTURE..."));
  EXPECT_THAT(err.str(), HasSubstr("not 'input' (did you mean INPUT?)"));
  for (char c : err.str())
    EXPECT_TRUE(c == '\n' || (c >= ' ' && c < 0x7f))
        << "byte " << int(static_cast<unsigned char>(c));
}

} // namespace
