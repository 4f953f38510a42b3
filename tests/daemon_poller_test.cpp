// The local sockets' epoll set: a ready descriptor reaches its handler
// through the set's own data, and an event of a descriptor removed in the
// same round reaches no handler, not even one added since under the same
// descriptor number.
#include "daemon/sockets/poller.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace {

struct pipe_ends {
  pipe_ends() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~pipe_ends() {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
  void close_read() {
    ::close(fds[0]);
    fds[0] = -1;
  }
  int fds[2] = {-1, -1};
};

// The fault it guards against: handlers were found by descriptor number,
// so an event of a connection closed in the round went to the connection
// that took its number next.
TEST(daemon_poller_test, an_event_of_a_descriptor_removed_in_the_round_reaches_no_handler) {
  veskorind::poller set;
  pipe_ends first, second;
  ASSERT_EQ(::write(first.fds[1], "x", 1), 1);
  ASSERT_EQ(::write(second.fds[1], "x", 1), 1);
  std::optional<pipe_ends> reborn;
  int stale_calls = 0, first_calls = 0, second_calls = 0;
  auto on_first = [&](std::uint32_t) {
    ++first_calls;
    // Removes the other, closes it, and opens one that takes its number.
    if (second.fds[0] < 0)
      return;
    int number = second.fds[0];
    set.remove(number);
    second.close_read();
    reborn.emplace();
    ASSERT_EQ(reborn->fds[0], number);
    set.add(number, EPOLLIN, [&](std::uint32_t) { ++stale_calls; });
  };
  set.add(first.fds[0], EPOLLIN, on_first);
  set.add(second.fds[0], EPOLLIN, [&](std::uint32_t) {
    ++second_calls;
    // Likewise, when its event comes first.
    int number = first.fds[0];
    set.remove(number);
    first.close_read();
    reborn.emplace();
    ASSERT_EQ(reborn->fds[0], number);
    set.add(number, EPOLLIN, [&](std::uint32_t) { ++stale_calls; });
  });
  set.dispatch();
  EXPECT_EQ(first_calls + second_calls, 1) << "the one removed in the round is not called";
  EXPECT_EQ(stale_calls, 0) << "the new descriptor has nothing to read";
  set.dispatch();
  EXPECT_EQ(stale_calls, 0);
}

} // namespace
