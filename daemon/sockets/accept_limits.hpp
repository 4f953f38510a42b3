// How many connections the local sockets take. While fewer than a reserve
// of descriptors remain below the process's limit, or when the system says
// that none remain, the listeners leave the poll set, so that the loop
// sleeps instead of waking for connections it cannot take; they come back
// when a peer closes (logged once, and again only after it has cleared).
//
// Each user holds at most `per_uid` connections over the three sockets;
// one more is closed at once, and the listener it came on leaves the poll
// set for `over_limit_pause` (or until one of that user's connections
// closes), so that a user reconnecting without pause cannot keep the loop
// accepting and closing. Every connection taken, kept or closed, counts in
// the turn's budget of accepts. The warning goes to the log at most once a
// second, with a count of those held back.
#pragma once

#include "daemon/core/log.hpp"
#include "daemon/sockets/listening_socket.hpp"
#include "daemon/sockets/poller.hpp"
#include "daemon/sockets/warning_limit.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace veskorind {

struct accept_settings {
  std::size_t per_uid = 32;
  int reserve = 16;
  std::int64_t over_limit_pause = 100'000'000; // nanoseconds
};

class accept_limits {
public:
  accept_limits(poller &descriptors, logger &log, accept_settings settings);

  // A listener that the poller watches; it leaves the poll set while
  // descriptors run short or a user is over its limit on it.
  void add_listener(int fd);
  void remove_listener(int fd);

  // The next connection waiting on `listener` that the limits let in;
  // none when none waits, `budget` (taken from) is spent, descriptors run
  // short or the listener was paused for a user over its limit.
  [[nodiscard]] std::optional<accepted_connection> accept(const listening_socket &listener,
                                                          std::size_t &budget, std::int64_t now);
  // A connection that accept() gave is closed.
  void closed(uid_t uid);
  // Brings back the listeners whose pause has passed, and tells the
  // warnings held back.
  void tend(std::int64_t now);
  // When tend() next has something to do.
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const;

  // The connections accepted and not closed yet.
  [[nodiscard]] std::size_t connections() const;
  // Whether the listeners are out of the poll set for want of descriptors.
  [[nodiscard]] bool paused() const { return paused_; }
  // Whether `listener` is out of the poll set for a user over its limit.
  [[nodiscard]] bool paused_for_a_user(int listener) const;

private:
  struct user_pause {
    uid_t uid = 0;
    std::int64_t until = 0;
  };
  [[nodiscard]] bool descriptors_short();
  void pause(const char *why);
  void resume();
  void over_limit(int listener, uid_t uid, std::size_t held, std::int64_t now);
  // Puts `fd` in the poll set or takes it out, as its pauses say.
  void place(int fd);

  poller &descriptors_;
  logger &log_;
  accept_settings settings_;
  warning_limit over_limit_told_;
  std::vector<int> listeners_;
  std::map<uid_t, std::size_t> held_;
  std::map<int, user_pause> user_paused_; // by listener
  std::set<int> out_of_poll_set_;
  bool paused_ = false;
  bool told_short_ = false;
};

// The descriptors this process has open now.
[[nodiscard]] int open_descriptors();

} // namespace veskorind
