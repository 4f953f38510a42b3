// What the daemon needs of the system before it binds anything: the
// capability to bind the kernel's packet queue, and a runtime directory of
// its own.
#pragma once

#include <string>

namespace live {

// "" when the process holds CAP_NET_ADMIN in its effective set, otherwise
// a message that names the missing capability.
[[nodiscard]] std::string missing_capability();

// Makes `path` (mode 0750) when it does not exist. "" when it is a
// directory the daemon can write in, otherwise why not.
[[nodiscard]] std::string prepare_runtime_dir(const std::string &path);

} // namespace live
