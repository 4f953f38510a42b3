// The frames of a replay's captures, in the order and at the ticks at
// which they are replayed, with what each capture held.
//
// Time starts at the first frame (tick 0; HZ ticks a second of capture
// time; a frame falls in the tick that holds its timestamp). The captures
// are merged by timestamp: at each step the earliest pending frame of any
// file goes next, ties going to the file named first; within one file
// frames keep their order. A frame stamped earlier than the one before it
// in its file is a step back of that file's clock: it is due at once, and
// the first few are warned of, the rest counted. A frame beyond the
// longest replay (longest_replay_ticks after the start) breaks its capture
// there.
//
// A frame that its capture marks as going the other way than the
// replayed chain's packets (one this host sent, for INPUT and FORWARD;
// one it received, for OUTPUT) is counted apart and not handed out.
#pragma once

#include "captures/capture.hpp"
#include "captures/link_layer.hpp"
#include "report/report.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// How the replayed chain takes frames.
struct replay_chain {
  bool outgoing = false;          // it takes the frames this host sent (OUTPUT)
  bool interfaces_tested = false; // its rules test -i or -o
};

class replay_frames {
public:
  // Reads the first frame of each file. `warn` is told of each step back
  // shown, when the frame that makes it is taken, and once per capture
  // that records no interface when the rules test interfaces.
  replay_frames(std::vector<std::unique_ptr<capture_file>> &files,
                std::function<void(const std::string &message)> warn, replay_chain chain = {});

  struct frame {
    std::uint64_t due;       // ticks since the start; a step back is due at 0
    std::size_t file;        // index of the capture it came from
    frame_contents contents; // valid until the next call
    // The interface it passed, where its capture records it: the input
    // interface, or the output one for a chain of outgoing packets.
    std::string_view interface;
  };

  // The next frame, counted in its capture's summary; none at the end of
  // every capture.
  [[nodiscard]] std::optional<frame> next();

  // The timestamp of tick 0: the earliest first frame; none when no
  // capture holds one.
  [[nodiscard]] std::optional<std::int64_t> start() const { return start_; }

  // What each capture held so far, in the order of the files; frames read
  // and damage are filled in once next() has returned none.
  [[nodiscard]] const std::vector<capture_summary> &captures() const { return captures_; }

  // Bytes read of every capture, and their size in all, for progress.
  [[nodiscard]] std::uint64_t position() const;
  [[nodiscard]] std::uint64_t size() const;

private:
  [[nodiscard]] std::optional<std::size_t> earliest() const;
  [[nodiscard]] std::optional<std::uint64_t> due_tick(std::int64_t nanoseconds, std::size_t file);
  [[nodiscard]] std::optional<std::uint64_t> tick_of(std::int64_t nanoseconds);
  void step_back(std::size_t file, std::int64_t size);
  void count(std::size_t file, frame_kind kind);
  [[nodiscard]] bool other_direction(std::size_t file, frame_direction direction);
  void check_interface(std::size_t file, std::string_view interface);
  void finish();

  std::vector<std::unique_ptr<capture_file>> &files_;
  std::function<void(const std::string &)> warn_;
  replay_chain chain_;
  std::vector<std::optional<captured_frame>> pending_;
  std::optional<std::size_t> taken_;
  std::optional<std::int64_t> start_;
  std::vector<std::optional<std::int64_t>> last_stamp_;
  std::vector<capture_summary> captures_;
  // The tick of the frame before and the timestamps it holds, from
  // tick_first_ to before tick_end_: most frames fall in the tick of the
  // one before them.
  std::uint64_t tick_ = 0;
  std::int64_t tick_first_ = 0;
  std::int64_t tick_end_ = 0;
  bool finished_ = false;
};
