#include "tools/capture_span.hpp"

#include "frontend/words.hpp"
#include "tools/capture.hpp"
#include "tools/clock.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace {

// The captures that can be read a second time, opened afresh.
std::vector<std::unique_ptr<capture_file>> reopen(const std::vector<std::string> &paths) {
  std::vector<std::unique_ptr<capture_file>> files;
  for (const std::string &path : paths) {
    std::error_code ignored;
    if (path != "-" && std::filesystem::is_regular_file(path, ignored))
      files.push_back(std::make_unique<capture_file>(path));
  }
  return files;
}

} // namespace

std::string span_exceeded(const std::string &path, std::uint64_t packet, std::int64_t gap) {
  return fmt::format("{}: packet {}: a gap of {} s after the frame before it takes the replay "
                     "past its longest span, {} s",
                     path, packet, format_nanoseconds(gap), longest_replay_ticks / HZ);
}

diagnostics check_capture_spans(const std::vector<std::string> &paths) {
  diagnostics errors;
  std::vector<std::unique_ptr<capture_file>> files;
  try {
    files = reopen(paths);
  } catch (const input_error &) {
    return errors; // opening the captures proper reports it
  }
  std::optional<std::int64_t> origin;
  for (const auto &file : files)
    if (std::optional<captured_frame> first = file->next())
      origin = std::min(origin.value_or(first->nanoseconds), first->nanoseconds);
  files = reopen(paths);
  for (const auto &file : files) {
    std::int64_t before = origin.value_or(0);
    while (std::optional<captured_frame> frame = file->next()) {
      if (!tick_of_frame(frame->nanoseconds, *origin)) {
        errors.push_back(span_exceeded(file->path(), file->frames_read(),
                                       nanoseconds_between(before, frame->nanoseconds)));
        break;
      }
      before = frame->nanoseconds;
    }
  }
  return errors;
}
