// The local sockets through which veskorind is spoken to, as both the
// daemon and the commands that talk to it name them, and how a process's
// privilege is told: the capability CAP_NET_ADMIN in its effective set, or
// user id 0.
//
//   DIR/control  datagrams of control records in, as the module takes them
//   DIR/events   notification datagrams out, as the module broadcasts them
//   DIR/status   one JSON request line in, JSON Lines out
#pragma once

#include "boundary/kernel.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

inline constexpr const char *default_runtime_dir = "/run/veskorin";
inline constexpr const char *control_socket_name = "control";
inline constexpr const char *events_socket_name = "events";
inline constexpr const char *status_socket_name = "status";

// The longest control datagram the daemon takes; a longer one is cut to
// this length (its bytes past it are lost) and counted.
inline constexpr std::size_t largest_control_datagram = 65536;
// The longest status request line, its newline included.
inline constexpr std::size_t largest_status_request = 4096;

// The capability bits of the "CapEff:" line of a /proc/PID/status text;
// none when the line is missing or unreadable.
[[nodiscard]] inline std::optional<std::uint64_t> effective_caps_of(std::string_view status) {
  constexpr std::string_view key = "CapEff:";
  std::size_t at = status.find(key);
  if (at == std::string_view::npos || (at != 0 && status[at - 1] != '\n'))
    return std::nullopt;
  std::istringstream value{std::string(status.substr(at + key.size(), 32))};
  std::uint64_t caps = 0;
  if (!(value >> std::hex >> caps))
    return std::nullopt;
  return caps;
}

// The effective user id of the "Uid:" line (its second field).
[[nodiscard]] inline std::optional<uid_t> effective_uid_of(std::string_view status) {
  constexpr std::string_view key = "Uid:";
  std::size_t at = status.find(key);
  if (at == std::string_view::npos || (at != 0 && status[at - 1] != '\n'))
    return std::nullopt;
  std::istringstream value{std::string(status.substr(at + key.size(), 64))};
  unsigned long real = 0, effective = 0;
  if (!(value >> real >> effective))
    return std::nullopt;
  return static_cast<uid_t>(effective);
}

// The text of /proc/PID/status ("self" for this process); "" when it
// cannot be read (the process is gone).
[[nodiscard]] inline std::string process_status_text(const std::string &pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

// Whether a process whose status text is `status` and whose user id the
// caller knows as `uid` holds CAP_NET_ADMIN: uid 0 does; otherwise its
// effective set must hold it, and the status text must be that of a
// process of the same user (a process that ended and whose number was
// taken by another's is not trusted).
[[nodiscard]] inline bool holds_net_admin(std::string_view status, uid_t uid) {
  if (uid == 0)
    return true;
  std::optional<uid_t> status_uid = effective_uid_of(status);
  std::optional<std::uint64_t> caps = effective_caps_of(status);
  return status_uid == uid && caps && (*caps >> CAP_NET_ADMIN & 1u) != 0;
}
