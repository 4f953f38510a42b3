#include "daemon/sockets/accept_limits.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace veskorind {

int open_descriptors() {
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  int count = 0;
  while (const dirent *entry = ::readdir(dir))
    if (entry->d_name[0] != '.')
      ++count;
  ::closedir(dir);
  return count - 1; // the directory's own descriptor
}

accept_limits::accept_limits(poller &descriptors, logger &log, accept_settings settings)
    : descriptors_(descriptors), log_(log), settings_(settings),
      over_limit_told_(log, "connections over a user's limit closed", 1'000'000'000) {}

void accept_limits::add_listener(int fd) {
  listeners_.push_back(fd);
}

void accept_limits::remove_listener(int fd) {
  std::erase(listeners_, fd);
  user_paused_.erase(fd);
  out_of_poll_set_.erase(fd);
}

bool accept_limits::descriptors_short() {
  rlimit limit{};
  if (settings_.reserve <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY)
    return false;
  int open = open_descriptors();
  return open >= 0 && static_cast<rlim_t>(open + settings_.reserve) >= limit.rlim_cur;
}

std::optional<accepted_connection> accept_limits::accept(const listening_socket &listener,
                                                         std::size_t &budget, std::int64_t now) {
  if (budget == 0 || paused_for_a_user(listener.fd()))
    return std::nullopt;
  if (descriptors_short()) {
    pause("fewer than the reserve of descriptors remain");
    return std::nullopt;
  }
  accepted_connection taken;
  switch (listener.accept(taken)) {
  case accept_outcome::out_of_descriptors:
    pause("the system has no descriptor left for a connection");
    return std::nullopt;
  case accept_outcome::none_waiting:
    told_short_ = false; // every waiting connection was taken
    return std::nullopt;
  case accept_outcome::accepted:
    break;
  }
  --budget;
  uid_t uid = taken.peer.uid;
  std::size_t &held = held_[uid];
  if (held >= settings_.per_uid) {
    ::close(taken.fd);
    over_limit(listener.fd(), uid, held, now);
    return std::nullopt;
  }
  ++held;
  return taken;
}

void accept_limits::over_limit(int listener, uid_t uid, std::size_t held, std::int64_t now) {
  over_limit_told_.warn(
      now, fmt::format("uid {} holds {} connections to the daemon's sockets, the most one user "
                       "may hold: more are closed until one of them closes, and the socket "
                       "takes no connection for {} ms after each",
                       uid, held, settings_.over_limit_pause / 1'000'000));
  user_paused_[listener] = user_pause{.uid = uid, .until = now + settings_.over_limit_pause};
  place(listener);
}

bool accept_limits::paused_for_a_user(int listener) const {
  return user_paused_.contains(listener);
}

void accept_limits::closed(uid_t uid) {
  if (auto found = held_.find(uid); found != held_.end() && --found->second == 0)
    held_.erase(found);
  // Below the limit again: the listeners it was over on take connections.
  std::vector<int> freed;
  for (const auto &[fd, paused] : user_paused_)
    if (paused.uid == uid)
      freed.push_back(fd);
  for (int fd : freed) {
    user_paused_.erase(fd);
    place(fd);
  }
  resume();
}

void accept_limits::tend(std::int64_t now) {
  std::vector<int> due;
  for (const auto &[fd, paused] : user_paused_)
    if (paused.until <= now)
      due.push_back(fd);
  for (int fd : due) {
    user_paused_.erase(fd);
    place(fd);
  }
  over_limit_told_.flush(now);
}

std::optional<std::int64_t> accept_limits::next_deadline() const {
  std::optional<std::int64_t> first = over_limit_told_.next_deadline();
  for (const auto &[fd, paused] : user_paused_)
    first = first ? std::min(*first, paused.until) : paused.until;
  return first;
}

std::size_t accept_limits::connections() const {
  std::size_t all = 0;
  for (const auto &[uid, held] : held_)
    all += held;
  return all;
}

void accept_limits::pause(const char *why) {
  if (!told_short_)
    log_.warning(fmt::format("{} ({} open): the local sockets take no connection until a peer "
                             "closes",
                             why, open_descriptors()));
  told_short_ = true;
  if (paused_)
    return;
  paused_ = true;
  for (int fd : listeners_)
    place(fd);
}

void accept_limits::resume() {
  if (!paused_)
    return;
  paused_ = false;
  for (int fd : listeners_)
    place(fd);
}

void accept_limits::place(int fd) {
  bool out = paused_ || paused_for_a_user(fd);
  if (out == out_of_poll_set_.contains(fd))
    return;
  if (out) {
    descriptors_.pause(fd);
    out_of_poll_set_.insert(fd);
  } else {
    descriptors_.resume(fd);
    out_of_poll_set_.erase(fd);
  }
}

} // namespace veskorind
