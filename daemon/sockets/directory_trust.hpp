// Whether a directory the daemon puts files in could have them swapped
// under it: whoever owns it, or may write in it, could put another file or
// a link in place of one of the daemon's, as sshd's StrictModes reasons
// about a user's files.
#pragma once

#include <string>

namespace veskorind {

// "" when the directory open as `dir` is owned by the daemon's user and
// writable by no one else; otherwise why it is refused, as
//   "WHAT is owned by uid N, not by the daemon's user (uid M): refused,
//    since its owner could put REPLACED"
//   "WHAT is writable by everyone (mode 1777): refused, since they could
//    put REPLACED"
// `what` names the directory ("the runtime directory /run/veskorin"),
// `replaced` what could be put there ("other files in place of the
// sockets").
[[nodiscard]] std::string directory_problem(int dir, const std::string &what,
                                            const std::string &replaced);

} // namespace veskorind
