// `veskorin ctl`: control lines to the running daemon's control socket.
// The lines of a file that no blank line parts form one group, and the
// records of a group travel in as few datagrams as the daemon takes, so
// that the module carries each datagram out at once; a command line's
// ranges form one group.
#include "tools/daemon_commands.hpp"

#include "frontend/control.hpp"
#include "frontend/input_file.hpp"
#include "frontend/records.hpp"
#include "frontend/runtime_sockets.hpp"
#include "frontend/words.hpp"

#include "tools/daemon_client.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

namespace {

constexpr std::size_t records_per_datagram = largest_control_datagram / record_size;

// The numbers of the blank lines of `text`, in order.
std::vector<unsigned> blank_lines(const std::string &text) {
  std::vector<unsigned> blanks;
  std::istringstream in(text);
  std::string line;
  for (unsigned number = 1; std::getline(in, line); ++number)
    if (std::all_of(line.begin(), line.end(),
                    [](char c) { return c == ' ' || c == '\t' || c == '\r'; }))
      blanks.push_back(number);
  return blanks;
}

// The records in groups: a blank line between two lines parts them.
std::vector<std::vector<record>> groups_of(const std::vector<control_line> &lines,
                                           const std::vector<unsigned> &blanks) {
  std::vector<std::vector<record>> groups;
  unsigned previous = 0;
  for (const control_line &line : lines) {
    auto blank = std::upper_bound(blanks.begin(), blanks.end(), previous);
    if (groups.empty() || (blank != blanks.end() && *blank < line.line))
      groups.emplace_back();
    groups.back().push_back(line.rec);
    previous = line.line;
  }
  return groups;
}

std::vector<std::vector<std::uint8_t>>
datagrams_of(const std::vector<std::vector<record>> &groups) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (const std::vector<record> &group : groups)
    for (std::size_t first = 0; first < group.size(); first += records_per_datagram) {
      std::size_t count = std::min(records_per_datagram, group.size() - first);
      datagrams.push_back(encode_native(std::span<const record>(group).subspan(first, count)));
    }
  return datagrams;
}

// The text of the control lines and the name its errors go by.
bool read_lines(const ctl_options &options, std::string &text, std::string &name,
                std::ostream &err) {
  if (!options.file.empty()) {
    name = input_name(options.file);
    diagnostics errors;
    std::optional<std::string> read = read_input(options.file, errors);
    for (const std::string &error : errors)
      fmt::print(err, "{}\nnothing sent\n", error);
    if (!read)
      return false;
    text = std::move(*read);
    return true;
  }
  name = "the command line";
  if (options.words.size() < 3) {
    fmt::print(err, "ctl takes add|del ID RANGE... or -f FILE\nnothing sent\n");
    return false;
  }
  for (std::size_t i = 2; i < options.words.size(); ++i)
    text += fmt::format("{} {} {}\n", options.words[0], options.words[1], options.words[i]);
  return true;
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

} // namespace

int run_ctl(const ctl_options &options, std::ostream &out, std::ostream &err) {
  if (!options.file.empty() && !options.words.empty()) {
    fmt::print(err, "ctl takes either add|del ID RANGE... or -f FILE, not both\nnothing sent\n");
    return exit_bad_input;
  }
  std::string text, name;
  if (!read_lines(options, text, name, err))
    return exit_bad_input;
  diagnostics errors;
  std::istringstream in(text);
  std::vector<control_line> lines = parse_control(name, in, control_times::refused, errors);
  if (!errors.empty()) {
    for (const std::string &error : errors)
      fmt::print(err, "{}\n", error);
    fmt::print(err, "nothing sent\n");
    return exit_bad_input;
  }
  std::vector<std::vector<std::uint8_t>> datagrams =
      datagrams_of(groups_of(lines, blank_lines(text)));
  if (!this_process_holds_net_admin()) {
    fmt::print(err, "{}; nothing sent\n", missing_net_admin("changing the daemon's lists"));
    return exit_unreachable;
  }
  std::string problem;
  int fd = connect_daemon(options.runtime_dir, control_socket_name, SOCK_SEQPACKET, problem);
  if (fd < 0) {
    fmt::print(err, "{}; nothing sent\n", problem);
    return exit_unreachable;
  }
  std::size_t sent = 0;
  for (const std::vector<std::uint8_t> &datagram : datagrams) {
    if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
      fmt::print(err, "the daemon closed the connection after {} of {}: {}\n", sent,
                 plural(datagrams.size(), "datagram", "datagrams"), std::strerror(errno));
      ::close(fd);
      return exit_unreachable;
    }
    ++sent;
  }
  ::close(fd);
  fmt::print(out, "sent {} of {} to {}/{}\n", plural(datagrams.size(), "datagram", "datagrams"),
             plural(lines.size(), "record", "records"), options.runtime_dir, control_socket_name);
  return exit_ok;
}
