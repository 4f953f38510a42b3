// Replaying captures through a rule set in the hosted module, on the
// captures' own clock.
//
// Time starts at the first frame read (ticks at HZ per second of capture
// time; a frame falls in the tick that holds its timestamp). The captures
// are merged by timestamp: at each step the earliest pending frame of any
// file goes next, ties going to the file named first; within one file
// frames keep their order, and a frame stamped earlier than the present is
// replayed at the present (a step back of a file's clock is warned of).
// Before each packet, time moves to its tick, so that every timer due by
// then has run; control datagrams due at the same tick go before the
// packet. A frame beyond the longest replay (longest_replay_ticks after
// the start) breaks its capture there.
#pragma once

#include "frontend/control.hpp"
#include "frontend/input_error.hpp"
#include "frontend/rules.hpp"

#include "captures/capture.hpp"
#include "report/report.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

struct replay_request {
  std::string rules_path;
  rule_set rules;
  std::vector<std::unique_ptr<capture_file>> captures;
  std::vector<control_datagram> control;
  std::string chain = kernel::input_chain;
  // After the last packet and control datagram, go on until no entry has
  // an expiry time and no notification is pending.
  bool drain = false;
  bool progress = false; // a progress bar on stderr
  // Where warnings go as they arise, besides the filter_observer; none for nowhere.
  std::ostream *warnings = nullptr;
};

enum class replay_outcome {
  replayed,       // every capture read to its end
  damaged,        // some capture broke; what came before it was replayed
  refused,        // the packet filter refused the rule set; nothing replayed
  internal_error, // the module or the stand-in misbehaved
};

struct replay_result {
  replay_outcome outcome = replay_outcome::replayed;
  diagnostics messages; // why, for every outcome but replayed
};

[[nodiscard]] replay_result replay(replay_request &request, filter_observer &out);
