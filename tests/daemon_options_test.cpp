// veskorind's command line: a dry run on --capture refuses the options of
// the daemon on the kernel's queue rather than ignore them.
#include "daemon/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

struct parsed {
  std::optional<int> status;
  std::string err;
};

parsed parse(std::vector<const char *> words) {
  words.insert(words.begin(), "veskorind");
  veskorind::daemon_options options;
  ::testing::internal::CaptureStderr();
  std::optional<int> status =
      veskorind::parse_command_line(static_cast<int>(words.size()), words.data(), options);
  return {status, ::testing::internal::GetCapturedStderr()};
}

TEST(daemon_options, a_dry_run_refuses_what_only_the_live_daemon_reads) {
  const std::vector<std::vector<const char *>> live_only = {
      {"--queue", "3"},    {"--cpus", "1"},         {"--fail-open"},
      {"--fail-closed"},   {"--queue-length", "9"}, {"--runtime-dir", "/tmp/x"},
      {"--group", "root"}, {"--event-queue", "9"},  {"--metrics-file", "/tmp/x.prom"},
  };
  for (const std::vector<const char *> &option : live_only) {
    SCOPED_TRACE(option[0]);
    std::vector<const char *> words = {"--rules", "r.txt", "--capture", "c.pcap"};
    words.insert(words.end(), option.begin(), option.end());
    parsed dry = parse(words);
    EXPECT_EQ(dry.status, std::optional<int>(1));
    EXPECT_THAT(dry.err, HasSubstr(std::string(option[0]) + " is for the daemon on the kernel's "
                                                            "queue; a dry run on --capture would "
                                                            "ignore it"));
    words.erase(words.begin() + 2, words.begin() + 4);
    EXPECT_EQ(parse(words).status, std::nullopt) << "the live daemon takes it";
  }
  EXPECT_EQ(parse({"--rules", "r.txt", "--capture", "c.pcap", "--drain", "--verbose", "--chain",
                   "FORWARD", "--control", "c.txt", "--lists-file", "n"})
                .status,
            std::nullopt);
}

} // namespace
