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

accept_limits::accept_limits(poller &descriptors, logger &log, std::size_t per_uid, int reserve)
    : descriptors_(descriptors), log_(log), per_uid_(per_uid), reserve_(reserve) {}

void accept_limits::add_listener(int fd) {
  listeners_.push_back(fd);
}

void accept_limits::remove_listener(int fd) {
  std::erase(listeners_, fd);
}

bool accept_limits::descriptors_short() {
  rlimit limit{};
  if (reserve_ <= 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return false;
  int open = open_descriptors();
  return open >= 0 && static_cast<rlim_t>(open + reserve_) >= limit.rlim_cur;
}

std::optional<accepted_connection> accept_limits::accept(const listening_socket &listener) {
  for (;;) {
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
    uid_t uid = taken.peer.uid;
    std::size_t &held = held_[uid];
    if (held >= per_uid_) {
      if (told_over_.insert(uid).second)
        log_.warning(fmt::format("uid {} holds {} connections to the daemon's sockets, the most "
                                 "one user may hold: more are closed until one of them closes",
                                 uid, held));
      ::close(taken.fd);
      continue;
    }
    ++held;
    return taken;
  }
}

void accept_limits::closed(uid_t uid) {
  if (auto found = held_.find(uid); found != held_.end() && --found->second == 0)
    held_.erase(found);
  told_over_.erase(uid); // below the limit again
  resume();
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
    descriptors_.pause(fd);
}

void accept_limits::resume() {
  if (!paused_)
    return;
  paused_ = false;
  for (int fd : listeners_)
    descriptors_.resume(fd);
}

} // namespace veskorind
