// Two reports of one replay: every event goes to both, in order.
#pragma once

#include "report/report.hpp"

#include <memory>

[[nodiscard]] std::unique_ptr<reporter> tee_reporter(reporter &first, reporter &second);
