// The span of kernel time that captures take a replay through, checked
// against the longest one a replay covers (longest_replay_ticks), before
// anything is replayed where the files can be read twice.
#pragma once

#include "frontend/input_error.hpp"

#include <cstdint>
#include <string>
#include <vector>

// "FILE: packet N: a gap of S s ..." for a frame that takes the replay
// past its longest span, `gap` nanoseconds after the frame before it.
[[nodiscard]] std::string span_exceeded(const std::string &path, std::uint64_t packet,
                                        std::int64_t gap);

// Reads every regular file among `paths` (standard input cannot be read
// twice) and reports each file's first frame that lies beyond the
// longest span after the earliest first frame of those files.
[[nodiscard]] diagnostics check_capture_spans(const std::vector<std::string> &paths);
