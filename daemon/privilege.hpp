// What the daemon needs of the system before it binds anything: the
// capability to bind the kernel's packet queue, and a runtime directory of
// its own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace veskorind {

// "" when the process holds CAP_NET_ADMIN in its effective set, otherwise
// a message that names the missing capability.
[[nodiscard]] std::string missing_capability();

// Makes `path` (mode 0750, its group `group` when given) when it does not
// exist. An existing one must be a directory owned by the daemon's user
// and writable by no one else, as sshd's StrictModes asks of a user's
// files, since whoever may write in it could put another file in place of
// a socket; with `group`, it is given that group and mode 0750, so that
// the group's members reach the sockets. "" when the directory is fit,
// otherwise why not.
[[nodiscard]] std::string prepare_runtime_dir(const std::string &path, std::optional<gid_t> group);

} // namespace veskorind
