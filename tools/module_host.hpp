// The module loaded into a freshly booted stand-in, with the two user
// sockets a replay needs: one that listens on the notification group and
// one, holding CAP_NET_ADMIN, that sends control datagrams.
#pragma once

#include "kernel/host.hpp"

#include <optional>
#include <string>
#include <vector>

class module_host {
public:
  // Boots and loads the module. Throws std::runtime_error when the module
  // refuses to load or the listener cannot join the group.
  module_host();
  ~module_host();
  module_host(const module_host &) = delete;
  module_host &operator=(const module_host &) = delete;

  host::user_socket &listener() { return *listener_; }
  host::user_socket &controller() { return *controller_; }

  // Kernel log lines printed since the last call, without their newline.
  [[nodiscard]] std::vector<std::string> new_log_lines();

  // Closes the sockets, removes every rule and unloads the module. Returns
  // "" when nothing was left behind, otherwise what was.
  [[nodiscard]] std::string shut_down();

private:
  std::optional<host::user_socket> listener_;
  std::optional<host::user_socket> controller_;
  std::size_t log_read_ = 0;
  bool loaded_ = false;
};
