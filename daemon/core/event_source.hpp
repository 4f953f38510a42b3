// Descriptors that the daemon's loop waits on beside the queue's, the
// local sockets: the loop wakes when the source's descriptor is readable,
// tells the source after every step of the module, and wakes by the
// source's deadline too.
#pragma once

#include <cstdint>
#include <optional>

namespace veskorind {

class event_source {
public:
  virtual ~event_source() = default;

  // Readable when the source has something to do.
  [[nodiscard]] virtual int fd() const = 0;
  // Does what is ready, without blocking.
  virtual void handle() = 0;
  // Called after packets, timers or anything else ran the module: passes
  // on what it broadcast and ends what has waited too long.
  virtual void tend() = 0;
  // When tend() next has something to end, on the daemon's clock.
  [[nodiscard]] virtual std::optional<std::int64_t> next_deadline() const = 0;
};

} // namespace veskorind
