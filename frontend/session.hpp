// The module loaded into a freshly booted stand-in, with the user sockets
// that the caller asks for: a listener joined to the notification group,
// and a controller holding CAP_NET_ADMIN that sends control datagrams.
// Further sockets, for processes of other capabilities, can be opened
// while the session lives.
#pragma once

#include "kernel/host.hpp"

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Capability bits of a process that holds CAP_NET_ADMIN.
inline constexpr kernel_cap_t net_admin_caps = 1u << CAP_NET_ADMIN;

struct session_options {
  kernel::boot_options boot;
  bool listener = true;   // a socket joined to the notification group
  bool controller = true; // a socket holding CAP_NET_ADMIN
  // Receive queue bound of the listener, in datagrams. The default keeps
  // every datagram of a caller that reads after each step; the bound only
  // guards against a step that broadcasts more than any caller should.
  std::size_t listener_queue_limit = std::numeric_limits<std::size_t>::max() / 2;
};

class module_session {
public:
  // Boots, loads the module and opens the sockets asked for. Throws
  // std::runtime_error when the module refuses to load or the listener
  // cannot join the group; nothing stays loaded then.
  explicit module_session(const session_options &options = {});
  ~module_session();
  module_session(const module_session &) = delete;
  module_session &operator=(const module_session &) = delete;

  // The sockets asked for; std::logic_error for one that was not.
  kernel::user_socket &listener();
  kernel::user_socket &controller();

  // A further socket on the module's protocol for a process with `caps`.
  // The caller closes it (destroys it) before shut_down: an open socket
  // holds the module, and shut_down reports that it could not unload.
  [[nodiscard]] std::unique_ptr<kernel::user_socket> open_socket(kernel_cap_t caps) const;

  // Kernel log lines printed since the last call, without their newline.
  [[nodiscard]] std::vector<std::string> new_log_lines();

  // Closes the session's sockets, removes every rule and unloads the
  // module. Returns "" when nothing was left behind, otherwise what was.
  [[nodiscard]] std::string shut_down();

private:
  std::optional<kernel::user_socket> listener_;
  std::optional<kernel::user_socket> controller_;
  std::size_t log_read_ = 0;
  bool loaded_ = false;
};
