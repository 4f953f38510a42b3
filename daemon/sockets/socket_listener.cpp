#include "daemon/sockets/socket_listener.hpp"

#include <sys/epoll.h>

namespace veskorind {

socket_listener::socket_listener(socket_context &context, const char *name, int type, taker take)
    : context_(context),
      socket_(context.settings.runtime_dir + "/" + name, type, context.settings.group),
      take_(std::move(take)) {
  context_.descriptors.add(socket_.fd(), EPOLLIN, [this](std::uint32_t) { accept(); });
  context_.limits.add_listener(socket_.fd());
}

socket_listener::~socket_listener() {
  context_.limits.remove_listener(socket_.fd());
  context_.descriptors.remove(socket_.fd());
}

void socket_listener::accept() {
  while (std::optional<accepted_connection> connection =
             context_.limits.accept(socket_, context_.budget.accepts, context_.daemon.clock_now()))
    take_(*connection);
}

} // namespace veskorind
