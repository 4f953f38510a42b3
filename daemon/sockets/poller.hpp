// An epoll set with a handler per descriptor, for the local sockets'
// many connections; the daemon's loop waits on its one descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

namespace live {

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
  // called with the events that occurred.
  void add(int fd, std::uint32_t events, handler on_ready);
  void modify(int fd, std::uint32_t events);
  // Stops watching `fd`; the caller closes it.
  void remove(int fd);

  // Calls the handler of each descriptor that is ready now; a handler
  // may add and remove descriptors, its own included.
  void dispatch();

private:
  int epoll_ = -1;
  std::unordered_map<int, handler> handlers_;
};

} // namespace live
