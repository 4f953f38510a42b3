// How many connections the local sockets take. While fewer than a reserve
// of descriptors remain below the process's limit, or when the system says
// that none remain, the listeners leave the poll set, so that the loop
// sleeps instead of waking for connections it cannot take; they come back
// when a peer closes. Each user holds at most `per_uid` connections over
// the three sockets; one more is closed at once. Each condition is logged
// once, and again only after it has cleared.
#pragma once

#include "daemon/core/log.hpp"
#include "daemon/sockets/listening_socket.hpp"
#include "daemon/sockets/poller.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace veskorind {

class accept_limits {
public:
  accept_limits(poller &descriptors, logger &log, std::size_t per_uid, int reserve);

  // A listener that the poller watches; it leaves the poll set while
  // descriptors run short.
  void add_listener(int fd);
  void remove_listener(int fd);

  // The next connection waiting on `listener` that the limits let in;
  // none when none waits or descriptors run short.
  [[nodiscard]] std::optional<accepted_connection> accept(const listening_socket &listener);
  // A connection that accept() gave is closed.
  void closed(uid_t uid);

  // The connections accepted and not closed yet.
  [[nodiscard]] std::size_t connections() const;
  // Whether the listeners are out of the poll set.
  [[nodiscard]] bool paused() const { return paused_; }

private:
  [[nodiscard]] bool descriptors_short();
  void pause(const char *why);
  void resume();

  poller &descriptors_;
  logger &log_;
  std::size_t per_uid_;
  int reserve_;
  std::vector<int> listeners_;
  std::map<uid_t, std::size_t> held_;
  std::set<uid_t> told_over_;
  bool paused_ = false;
  bool told_short_ = false;
};

// The descriptors this process has open now.
[[nodiscard]] int open_descriptors();

} // namespace veskorind
