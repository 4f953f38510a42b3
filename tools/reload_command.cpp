#include "tools/reload_command.hpp"
#include "tools/subcommand.hpp"

#include "client/daemon_client.hpp"
#include "client/messages.hpp"
#include "tools/commands.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view reload_request = "reload";

// The reply's text, or none after saying why there is none.
std::optional<std::string> receive_reply(int fd, std::ostream &err) {
  // A SOCK_SEQPACKET socket keeps message boundaries, so one recv takes the whole reply if it fits
  // this buffer.
  std::string reply(largest_control_datagram, '\0');
  ssize_t got = ::recv(fd, reply.data(), reply.size(), 0);
  if (got < 0) {
    fmt::print(err, "no answer from the daemon: {}\n", std::strerror(errno));
    return std::nullopt;
  }
  if (got == 0) {
    fmt::print(err, "the daemon closed the connection without an answer\n");
    return std::nullopt;
  }
  reply.resize(static_cast<std::size_t>(got));
  return reply;
}

} // namespace

int run_reload(const reload_options &options, std::ostream &out, std::ostream &err) {
  std::string problem;
  int fd = connect_daemon(options.runtime_dir, control_socket_name, SOCK_SEQPACKET, problem);
  if (fd < 0) {
    fmt::print(err, "{}; nothing reloaded\n", problem);
    return exit_unreachable;
  }
  if (::send(fd, reload_request.data(), reload_request.size(), MSG_NOSIGNAL) < 0) {
    fmt::print(err, "the daemon closed the connection: {}; nothing reloaded\n",
               std::strerror(errno));
    ::close(fd);
    return exit_unreachable;
  }
  std::optional<std::string> reply = receive_reply(fd, err);
  ::close(fd);
  if (!reply)
    return exit_unreachable;
  control_answer answer = read_control_answer(*reply);
  if (answer.error) {
    fmt::print(err, "the daemon refused: {}\n", *answer.error);
    return exit_unreachable;
  }
  if (!answer.reload) {
    fmt::print(err, "the daemon's answer is not one this command knows: {}\n", *reply);
    return exit_unreachable;
  }
  const std::string &message = answer.reload->message;
  if (!answer.reload->ok) {
    fmt::print(err, "{}\n", message);
    return exit_bad_input;
  }
  fmt::print(out, "{}\n", message);
  return exit_ok;
}

subcommand add_reload_command(CLI::App &app) {
  auto reload = std::make_shared<reload_options>();
  CLI::App *command = app.add_subcommand(
      "reload", "Have the running daemon read its rules file again, and wait for the outcome");
  command->add_option("--runtime-dir", reload->runtime_dir, "Directory of the daemon's sockets")
      ->capture_default_str();
  return {command,
          [reload](std::ostream &out, std::ostream &err) { return run_reload(*reload, out, err); }};
}
