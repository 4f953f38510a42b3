// The loop, which the queue below it may not include.
#pragma once
