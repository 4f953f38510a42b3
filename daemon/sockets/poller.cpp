#include "daemon/sockets/poller.hpp"

#include <fmt/format.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veskorind {

namespace {

constexpr int events_per_dispatch = 64;

} // namespace

poller::poller() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0)
    throw std::runtime_error(fmt::format("epoll_create1 failed: {}", std::strerror(errno)));
}

poller::~poller() {
  ::close(epoll_);
}

void poller::add(int fd, std::uint32_t events, handler on_ready) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
    throw std::runtime_error(fmt::format("epoll_ctl failed: {}", std::strerror(errno)));
  handlers_[fd] = watched{.events = events, .on_ready = std::move(on_ready)};
}

void poller::modify(int fd, std::uint32_t events) {
  if (auto found = handlers_.find(fd); found != handlers_.end())
    found->second.events = events;
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
}

void poller::remove(int fd) {
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  handlers_.erase(fd);
}

void poller::pause(int fd) {
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void poller::resume(int fd) {
  auto found = handlers_.find(fd);
  if (found == handlers_.end())
    return;
  epoll_event event{};
  event.events = found->second.events;
  event.data.fd = fd;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
}

void poller::dispatch() {
  epoll_event ready_list[events_per_dispatch];
  int ready = ::epoll_wait(epoll_, ready_list, events_per_dispatch, 0);
  for (int i = 0; i < ready; ++i) {
    auto found = handlers_.find(ready_list[i].data.fd);
    if (found == handlers_.end())
      continue; // removed by an earlier handler of this round
    // A copy: the handler may remove itself.
    handler on_ready = found->second.on_ready;
    on_ready(ready_list[i].events);
  }
}

} // namespace veskorind
