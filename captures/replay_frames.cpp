#include "captures/replay_frames.hpp"

#include "captures/capture_span.hpp"
#include "report/clock.hpp"

#include <fmt/format.h>

#include <limits>

namespace {

// Steps back of one capture's clock that are shown one by one; the
// rest are counted.
constexpr std::uint64_t steps_back_shown = 10;

} // namespace

replay_frames::replay_frames(std::vector<std::unique_ptr<capture_file>> &files,
                             std::function<void(const std::string &)> warn, replay_chain chain)
    : files_(files), warn_(std::move(warn)), chain_(chain), pending_(files.size()),
      last_stamp_(files.size()), captures_(files.size()) {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    captures_[i].path = files_[i]->path();
    pending_[i] = files_[i]->next();
  }
  if (std::optional<std::size_t> first = earliest())
    start_ = pending_[*first]->nanoseconds;
}

std::optional<std::size_t> replay_frames::earliest() const {
  if (pending_.size() == 1) // one capture: no earliest of several to find
    return pending_[0] ? std::optional<std::size_t>(0) : std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i] && (!found || pending_[i]->nanoseconds < pending_[*found]->nanoseconds))
      found = i;
  return found;
}

std::optional<replay_frames::frame> replay_frames::next() {
  for (;;) {
    if (taken_) {
      pending_[*taken_] = files_[*taken_]->next();
      taken_.reset();
    }
    std::optional<std::size_t> file = earliest();
    if (!file) {
      finish();
      return std::nullopt;
    }
    taken_ = file;
    const captured_frame &taken = *pending_[*file];
    std::optional<std::uint64_t> due = due_tick(taken.nanoseconds, *file);
    if (!due)
      continue;
    frame_contents contents = frame_ipv4(taken.link_type, taken.bytes, taken.wire_length);
    if (taken.direction != frame_direction::unknown)
      contents.direction = taken.direction;
    if (other_direction(*file, contents.direction))
      continue;
    count(*file, contents.kind);
    check_interface(*file, taken.interface);
    return frame{*due, *file, contents, taken.interface};
  }
}

// The tick at which a frame of capture `file` is due, after noting a
// step back of that capture's clock; none when the frame lies beyond the
// longest replay, where the capture is then taken as broken.
std::optional<std::uint64_t> replay_frames::due_tick(std::int64_t nanoseconds, std::size_t file) {
  std::optional<std::int64_t> &last = last_stamp_[file];
  // The common case: no step back, and the tick of the frame before.
  if (last && nanoseconds >= *last && nanoseconds >= tick_first_ && nanoseconds < tick_end_) {
    *last = nanoseconds;
    return tick_;
  }
  capture_file &capture = *files_[file];
  std::int64_t before = last.value_or(*start_);
  last = nanoseconds;
  if (nanoseconds < before)
    step_back(file, nanoseconds_between(nanoseconds, before));
  std::optional<std::uint64_t> tick = tick_of(nanoseconds);
  if (!tick)
    (void)capture.stop(span_exceeded(capture.path(), capture.frames_read(),
                                     nanoseconds_between(before, nanoseconds)));
  return tick;
}

// tick_of_frame(nanoseconds, *start_), computed once per tick: a frame
// within the timestamps of the last tick found is in that tick.
std::optional<std::uint64_t> replay_frames::tick_of(std::int64_t nanoseconds) {
  if (nanoseconds >= tick_first_ && nanoseconds < tick_end_)
    return tick_;
  std::optional<std::uint64_t> tick = tick_of_frame(nanoseconds, *start_);
  if (!tick)
    return tick;
  // Tick 0 also holds every frame stamped before the start. A tick whose
  // bounds do not fit in 64 bits is not remembered.
  constexpr std::int64_t per_tick = 1'000'000'000 / HZ;
  std::int64_t first = 0;
  std::int64_t end = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(*tick), per_tick, &first) ||
      __builtin_add_overflow(*start_, first, &first) ||
      __builtin_add_overflow(first, per_tick, &end))
    return tick;
  tick_ = *tick;
  tick_first_ = *tick == 0 ? std::numeric_limits<std::int64_t>::min() : first;
  tick_end_ = end;
  return tick;
}

// The kernel's clock never goes back: the frame is replayed at the
// present, and the user is told, for a capture whose clock stepped back
// replays that stretch of traffic at one instant.
void replay_frames::step_back(std::size_t file, std::int64_t size) {
  capture_summary &capture = captures_[file];
  const capture_file &input = *files_[file];
  ++capture.steps_back;
  if (capture.steps_back > steps_back_shown)
    return;
  std::string message = fmt::format(
      "{}: packet {}: the capture's clock steps back {} s; the replay holds its own clock",
      input.path(), input.frames_read(), format_nanoseconds(size));
  if (capture.steps_back == steps_back_shown)
    message += fmt::format(" (further steps back in {} are only counted)", input.path());
  warn_(message);
}

void replay_frames::count(std::size_t file, frame_kind kind) {
  capture_summary &capture = captures_[file];
  switch (kind) {
  case frame_kind::other:
    ++capture.other;
    return;
  case frame_kind::malformed:
    ++capture.malformed;
    return;
  case frame_kind::ipv4:
    ++capture.ipv4;
    return;
  }
}

bool replay_frames::other_direction(std::size_t file, frame_direction direction) {
  const frame_direction other =
      chain_.outgoing ? frame_direction::incoming : frame_direction::outgoing;
  if (direction != other)
    return false;
  ++captures_[file].other_direction;
  return true;
}

// A rule that asks for an interface sees none in a capture that records
// none: said once for each such capture.
void replay_frames::check_interface(std::size_t file, std::string_view interface) {
  capture_summary &capture = captures_[file];
  if (!chain_.interfaces_tested || !interface.empty() || capture.told_no_interface)
    return;
  capture.told_no_interface = true;
  warn_(fmt::format("{}: packet {}: the capture records no interface; rules with -i or -o "
                    "see packets that passed none",
                    files_[file]->path(), files_[file]->frames_read()));
}

void replay_frames::finish() {
  if (finished_)
    return;
  finished_ = true;
  for (std::size_t i = 0; i < captures_.size(); ++i) {
    captures_[i].frames = files_[i]->frames_read();
    captures_[i].damage = files_[i]->damage();
  }
}

std::uint64_t replay_frames::position() const {
  std::uint64_t sum = 0;
  for (const auto &file : files_)
    sum += file->position();
  return sum;
}

std::uint64_t replay_frames::size() const {
  std::uint64_t sum = 0;
  for (const auto &file : files_)
    sum += file->size();
  return sum;
}
