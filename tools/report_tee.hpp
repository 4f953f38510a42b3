// Two reports of one replay: every event goes to both, in order.
#pragma once

#include "report/report.hpp"

#include <memory>

[[nodiscard]] std::unique_ptr<filter_observer> tee_reporter(filter_observer &first,
                                                            filter_observer &second);
