#include "daemon/sockets/poller.hpp"

#include <fmt/format.h>

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace live {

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
  handlers_[fd] = std::move(on_ready);
}

void poller::modify(int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
}

void poller::remove(int fd) {
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  handlers_.erase(fd);
}

void poller::dispatch() {
  epoll_event events[events_per_dispatch];
  int ready = ::epoll_wait(epoll_, events, events_per_dispatch, 0);
  for (int i = 0; i < ready; ++i) {
    auto found = handlers_.find(events[i].data.fd);
    if (found == handlers_.end())
      continue; // removed by an earlier handler of this round
    // A copy: the handler may remove itself.
    handler on_ready = found->second;
    on_ready(events[i].events);
  }
}

} // namespace live
