// Whether a local peer holds CAP_NET_ADMIN in the daemon's own user
// namespace, judged as the kernel judges a capability over a namespace:
// a process in the daemon's namespace holds it when its effective set
// does; a process in an ancestor namespace holds it when its effective set
// does there, or when it owns the namespace on the way down; a process in
// a namespace of its own below the daemon's (made with unshare -U, say)
// never does, whatever it holds inside.
//
// The process is the one that connected, taken by its descriptor (pidfd):
// what is read of it under its number is trusted only when that
// descriptor still names a live process of that number afterwards, so
// that a peer that exited and whose number another process took is not
// judged by that other process.
#pragma once

#include "daemon/sockets/listening_socket.hpp"

#include <string>

namespace veskorind {

// Whether `peer` (its `process` descriptor, its user id) holds
// CAP_NET_ADMIN in this process's user namespace. False when the process
// is gone or cannot be read.
[[nodiscard]] bool peer_holds_net_admin(const peer_credentials &peer);

// The number of the live process behind a process descriptor; 0 or less
// when it has exited or lives in a pid namespace that this one cannot see.
[[nodiscard]] pid_t live_pid_of(int process);

} // namespace veskorind
