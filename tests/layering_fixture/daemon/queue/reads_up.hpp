// A queue that reaches up into the loop: the layering test must refuse it.
#pragma once

#include "daemon/core/loop.hpp"
