// The kernel log: lines kept as printed, optionally echoed.
#include "tests/kernel_bed.hpp"

#include <string>
#include <vector>

namespace {

using kernel_log = kernel_test;

TEST_F(kernel_log, log_keeps_each_line_as_printed) {
  printk("veskorin: no mem for new entry\n");
  printk("two %s\nlines %d\n", "whole", 2);
  printk("a line in ");
  printk("three ");
  printk("parts\n");
  printk("unfinished");
  std::string long_line(1000, 'x');
  printk("%s\n", long_line.c_str());
  EXPECT_EQ(kernel::log(), (std::vector<std::string>{
                               "veskorin: no mem for new entry\n",
                               "two whole\n",
                               "lines 2\n",
                               "a line in three parts\n",
                               "unfinished" + long_line + "\n",
                           }));
  kernel::clear_log();
  EXPECT_TRUE(kernel::log().empty());
}

TEST_F(kernel_log, echoed_log_lines_go_to_standard_error) {
  kernel::echo_log(true);
  testing::internal::CaptureStderr();
  printk("seen\n");
  kernel::echo_log(false);
  printk("unseen\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "seen\n");
}

} // namespace
