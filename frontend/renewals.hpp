// The learned entries of the hosted module as a cache outside it sees
// them: which addresses a list holds as learned, which are about to
// expire, and the renewals seen outside the module given to its entries,
// each as the module's own target would have given it. Everything here
// runs under the module's lock.
#pragma once

#include "boundary/kernel.hpp"
#include "frontend/records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// A packet from (or to) `address` met a rule that learns into list `list`
// `ticks_ago` ticks before now, and the rule renews for `timeout` ticks.
struct seen_renewal {
  u32 list = 0;
  u32 address = 0;
  u32 ticks_ago = 0;
  u32 timeout = 0;
};

// Gives each renewal to the entry the list's own lookup of the address
// finds, as the target does: a dynamic entry in the expiry queue takes the
// expiry tick the renewal gives and goes to the queue's tail. An entry
// whose expiry is as late or later keeps it (a later renewal gave it),
// and so does a static one, or one that is gone.
void apply_renewals(std::span<const seen_renewal> renewals);

// Of `addresses`, those that list `id`'s lookup finds as a learned entry
// of that one address in the expiry queue, in the order given.
[[nodiscard]] std::vector<u32> learned_among(u32 id, std::span<const u32> addresses);

// The addresses of the learned entries of list `id` in the expiry queue
// whose expiry lies before the tick `ahead` ticks from now: those a sweep
// run by then removes, unless renewed.
[[nodiscard]] std::vector<u32> expiring_by(u32 id, u32 ahead);

// The most ticks left to any learned entry of list `id` in the expiry
// queue; none when it has none.
[[nodiscard]] std::optional<std::int64_t> longest_ticks_left(u32 id);

// Whether the sweep runs within `ahead` ticks from now.
[[nodiscard]] bool sweep_due_within(u32 ahead);

// Where a look at the module's pending notification stopped: the buffer
// and how much of it was read.
struct pending_mark {
  const void *buffer = nullptr;
  std::size_t bytes = 0;
};

// The records the module has queued for its next notification since the
// look that left `at`, in order, and `at` moved on. A record is told here
// up to a second before its notification goes out.
[[nodiscard]] std::vector<record> pending_records(pending_mark &at);
