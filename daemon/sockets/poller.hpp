// An epoll set with a handler per descriptor, for the local sockets'
// many connections; the daemon's loop waits on its one descriptor. The
// epoll set's data points at the descriptor's handler; one removed is
// freed only after the round that may still name it, so that an event of
// a descriptor closed in the round, or of its number taken again, reaches
// no handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace veskorind {

class poller {
public:
  using handler = std::function<void(std::uint32_t events)>;

  // Throws std::runtime_error when the epoll set cannot be made.
  poller();
  ~poller();
  poller(const poller &) = delete;
  poller &operator=(const poller &) = delete;

  // Readable while some descriptor of the set is ready.
  [[nodiscard]] int fd() const { return epoll_; }

  // Watches `fd` for `events` (EPOLLIN, EPOLLOUT, ...); `on_ready` is
  // called with the events that occurred. Throws std::runtime_error
  // when the epoll set refuses it.
  void add(int fd, std::uint32_t events, handler on_ready);
  void modify(int fd, std::uint32_t events);
  // Stops watching `fd`; the caller closes it.
  void remove(int fd);
  // Takes `fd` out of the epoll set and puts it back, its handler kept.
  void pause(int fd);
  void resume(int fd);

  // Calls the handler of each descriptor that is ready now; a handler
  // may add and remove descriptors, its own included.
  void dispatch();

private:
  struct watched {
    std::uint32_t events = 0;
    handler on_ready;
    bool removed = false;
  };
  void control(int operation, int fd, watched &entry);

  int epoll_ = -1;
  std::unordered_map<int, std::unique_ptr<watched>> handlers_;
  std::vector<std::unique_ptr<watched>> removed_; // in this round
  bool dispatching_ = false;
};

} // namespace veskorind
