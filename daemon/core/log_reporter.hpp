// What the hosted module does, told in the daemon's log: kernel log lines
// as warnings, control datagrams as they are sent, and with `verbose` one
// line per notification datagram.
#pragma once

#include "daemon/core/log.hpp"

#include "report/report.hpp"

#include <memory>

namespace veskorind {

[[nodiscard]] std::unique_ptr<filter_observer> log_reporter(logger &log, bool verbose);

} // namespace veskorind
