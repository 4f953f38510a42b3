// Where the fleet's commands find the server when the command line does
// not say: the environment's VESKORIN_NATS_URL, then the config file
// (/etc/veskorin/fleet.conf by default), whose lines are
//
//   server = nats://10.0.0.1:4222,nats://10.0.0.2:4222
//   creds = /etc/veskorin/fleet.creds
//   user = router
//   password-file = /etc/veskorin/fleet.password
//   tls-ca = /etc/veskorin/fleet-ca.pem
//   tls-cert = /etc/veskorin/edge-1.pem
//   tls-key = /etc/veskorin/edge-1.key
//
// '#' starts a comment. The password and the key themselves are never in
// the file.
#pragma once

#include "bridge/fleet_server.hpp"

#include <string>

namespace fleet {

inline constexpr const char *default_config_file = "/etc/veskorin/fleet.conf";
inline constexpr const char *server_environment = "VESKORIN_NATS_URL";

// Fills what `settings` leaves empty from the environment and the file.
// A missing file is an error only when `required` (the user named it).
// "" or what is wrong (the file and its line).
[[nodiscard]] std::string complete_settings(server_settings &settings, const std::string &file,
                                            bool required);

} // namespace fleet
