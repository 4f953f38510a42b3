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

void poller::control(int operation, int fd, watched &entry) {
  epoll_event event{};
  event.events = entry.events;
  event.data.ptr = &entry;
  (void)::epoll_ctl(epoll_, operation, fd, &event);
}

void poller::add(int fd, std::uint32_t events, handler on_ready) {
  auto entry = std::make_unique<watched>(
      watched{.events = events, .on_ready = std::move(on_ready), .removed = false});
  epoll_event event{};
  event.events = events;
  event.data.ptr = entry.get();
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
    throw std::runtime_error(fmt::format("epoll_ctl failed: {}", std::strerror(errno)));
  handlers_[fd] = std::move(entry);
}

void poller::modify(int fd, std::uint32_t events) {
  auto found = handlers_.find(fd);
  if (found == handlers_.end())
    return;
  found->second->events = events;
  control(EPOLL_CTL_MOD, fd, *found->second);
}

void poller::remove(int fd) {
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  auto found = handlers_.find(fd);
  if (found == handlers_.end())
    return;
  found->second->removed = true;
  if (dispatching_)
    removed_.push_back(std::move(found->second));
  handlers_.erase(found);
}

void poller::pause(int fd) {
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void poller::resume(int fd) {
  if (auto found = handlers_.find(fd); found != handlers_.end())
    control(EPOLL_CTL_ADD, fd, *found->second);
}

void poller::dispatch() {
  epoll_event ready_list[events_per_dispatch];
  int ready = ::epoll_wait(epoll_, ready_list, events_per_dispatch, 0);
  dispatching_ = true;
  for (int i = 0; i < ready; ++i) {
    auto *entry = static_cast<watched *>(ready_list[i].data.ptr);
    if (!entry->removed) // else removed by an earlier handler of this round
      entry->on_ready(ready_list[i].events);
  }
  dispatching_ = false;
  removed_.clear();
}

} // namespace veskorind
