// Control files, in both of their uses: with times, for a replay, and
// with every field of a raw record, for `records encode`.
#include "frontend/control.hpp"
#include "frontend/words.hpp"

#include <cstdlib>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  diagnostics errors;
  std::istringstream timed(text);
  std::vector<control_line> lines = parse_control("control", timed, control_times::allowed, errors);
  for (const control_line &line : lines)
    if (line.at && *line.at > longest_replay_ticks)
      std::abort();
  std::vector<control_datagram> datagrams = group_by_time(lines);
  for (std::size_t i = 1; i < datagrams.size(); ++i)
    if (datagrams[i].at <= datagrams[i - 1].at && datagrams[i - 1].at)
      std::abort();
  std::istringstream raw(text);
  (void)parse_control("control", raw, control_times::refused, errors, control_fields::raw);
  return 0;
}
