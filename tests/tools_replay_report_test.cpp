// The text and JSON Lines reports: what reaches the stream for each event
// and for the summary.
#include "tests/tools_replay_bed.hpp"

#include <memory>
#include <sstream>
#include <string>

namespace {

using namespace replay_bed;

// The summary's lists reach the output as the module hands them out: an
// empty list and one of two entries, in either format, end as the whole
// objects would.
TEST(replay_report_test, lists_are_written_entry_by_entry) {
  replay_summary summary;
  summary.chain = "INPUT";
  summary.lists = [](list_visitor &visitor) {
    visitor.list(1, 1, 0);
    visitor.list(3, 4, 2);
    visitor.entry({.low = 0x0a000001, .high = 0x0a0000ff, .dynamic = false, .ticks_left = {}});
    visitor.entry({.low = 0x0a000105, .high = 0x0a000105, .dynamic = true, .ticks_left = -50});
  };
  struct format_case {
    std::unique_ptr<reporter> (*make)(std::ostream &);
    std::string lists;
  };
  const format_case cases[] = {
      {json_reporter,
       R"({"type":"list","list":1,"count":1,"entries":[]})"
       "\n"
       R"({"type":"list","list":3,"count":4,"entries":[{"low":"10.0.0.1","high":"10.0.0.255",)"
       R"("dynamic":false,"ticks_left":null,"seconds_left":null},{"low":"10.0.1.5",)"
       R"("high":"10.0.1.5","dynamic":true,"ticks_left":-50,"seconds_left":-0.5}]})"
       "\n"},
      {text_reporter, "\nlists\n"
                      "  list 1: 1 reference, 0 entries\n"
                      "  list 3: 4 references, 2 entries\n"
                      "    10.0.0.1-10.0.0.255              static\n"
                      "    10.0.1.5                         dynamic, expired 0.50 s ago, awaiting "
                      "the sweep\n"},
  };
  for (const format_case &c : cases) {
    std::ostringstream out;
    c.make(out)->summary(summary);
    EXPECT_NE(out.str().find(c.lists), std::string::npos) << out.str();
  }
}

} // namespace
