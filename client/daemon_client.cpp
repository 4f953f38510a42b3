#include "client/daemon_client.hpp"

#include "frontend/address.hpp"
#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int reply_timeout_seconds = 30;

} // namespace

int connect_daemon(const std::string &runtime_dir, const char *name, int type,
                   std::string &problem) {
  std::string path = runtime_dir + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    problem = fmt::format("{}: the path is too long for a socket", path);
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    problem = fmt::format("socket: {}", std::strerror(errno));
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
    // A daemon that stops answering is not waited for without end.
    timeval limit{.tv_sec = reply_timeout_seconds, .tv_usec = 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
  }
  int error = errno;
  ::close(fd);
  if (error == ENOENT || error == ENOTDIR)
    problem = fmt::format("no daemon is running: {} does not exist (is veskorind running, with "
                          "--runtime-dir {}?)",
                          path, runtime_dir);
  else if (error == ECONNREFUSED)
    problem = fmt::format("no daemon is running: nobody answers on {}", path);
  else if (error == EACCES || error == EPERM)
    problem = fmt::format("permission denied on {}: the daemon's sockets are open to root and to "
                          "the group given to veskorind --group",
                          path);
  else
    problem = fmt::format("{}: {}", path, std::strerror(error));
  return -1;
}

bool this_process_holds_net_admin() {
  return holds_net_admin(process_status_text("self"), ::geteuid());
}

std::string missing_net_admin(const std::string &doing) {
  return fmt::format("refused: {} needs CAP_NET_ADMIN, which this process (uid {}) does not hold; "
                     "run it as root (sudo) or with CAP_NET_ADMIN",
                     doing, ::geteuid());
}

namespace {

bool send_all(int fd, const std::string &text) {
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string request_line(const status_query &query, const list_request &more) {
  nlohmann::json request = nlohmann::json::object();
  if (query.list)
    request["list"] = *query.list;
  if (!query.lists)
    request["lists"] = false;
  if (!more.counters)
    request["counters"] = false;
  if (!more.ids.empty())
    request["ids"] = more.ids;
  if (!more.entries)
    request["entries"] = false;
  if (more.test)
    request["test"] = {{"list", more.test->first}, {"address", format_address(more.test->second)}};
  return request.dump() + "\n";
}

} // namespace

list_request lists_alone(std::vector<u32> ids) {
  list_request more;
  more.counters = false;
  more.ids = std::move(ids);
  return more;
}

std::string query_status(const std::string &runtime_dir, const status_query &query,
                         const std::function<void(const nlohmann::ordered_json &)> &on_line,
                         bool &unreachable) {
  return query_status(runtime_dir, query, list_request{}, on_line, unreachable);
}

std::string query_status(const std::string &runtime_dir, const status_query &query,
                         const list_request &more,
                         const std::function<void(const nlohmann::ordered_json &)> &on_line,
                         bool &unreachable) {
  std::string problem;
  int fd = connect_daemon(runtime_dir, status_socket_name, SOCK_STREAM, problem);
  unreachable = fd < 0;
  if (fd < 0)
    return problem;
  if (!send_all(fd, request_line(query, more))) {
    problem = fmt::format("sending the request failed: {}", std::strerror(errno));
    ::close(fd);
    return problem;
  }
  std::string pending;
  char buffer[65536];
  bool ended = false;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ::close(fd);
      return fmt::format("the daemon sent nothing for {} s", reply_timeout_seconds);
    }
    if (n <= 0)
      break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      nlohmann::ordered_json object =
          nlohmann::ordered_json::parse(pending.substr(start, end - start), nullptr, false);
      if (object.is_discarded()) {
        ::close(fd);
        return "the daemon's answer holds a line that is not JSON";
      }
      if (object.value("type", "") == "end")
        ended = true;
      else
        on_line(object);
    }
    pending.erase(0, start);
  }
  ::close(fd);
  if (!ended)
    return "the daemon's answer broke off before its end";
  return "";
}

namespace {

void add_reply(const control_reply &reply, control_totals &totals) {
  totals.records += reply.records;
  totals.carried_out += reply.carried_out;
  totals.refused += reply.refused;
  totals.ignored += reply.ignored;
  totals.added += reply.added;
  totals.deleted += reply.deleted;
  totals.already_present += reply.already_present;
  totals.made_static += reply.made_static;
  totals.refusals_left_out += reply.refusals_left_out;
  totals.log_not_told += reply.log_not_told;
  totals.refusals.insert(totals.refusals.end(), reply.refusals.begin(), reply.refusals.end());
  totals.log.insert(totals.log.end(), reply.log.begin(), reply.log.end());
}

} // namespace

std::string send_control(const std::string &runtime_dir,
                         const std::vector<std::vector<std::uint8_t>> &datagrams,
                         control_totals &totals, bool &unreachable) {
  std::string problem;
  int fd = connect_daemon(runtime_dir, control_socket_name, SOCK_SEQPACKET, problem);
  unreachable = fd < 0;
  if (fd < 0)
    return problem;
  std::vector<char> buffer(1 << 18);
  for (const std::vector<std::uint8_t> &datagram : datagrams) {
    if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0) {
      problem = fmt::format("the daemon closed the connection after {} of {} datagrams: {}",
                            totals.datagrams, datagrams.size(), std::strerror(errno));
      break;
    }
    ssize_t length;
    do
      length = ::recv(fd, buffer.data(), buffer.size(), 0);
    while (length < 0 && errno == EINTR);
    if (length <= 0) {
      problem = length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)
                    ? fmt::format("the daemon did not answer datagram {} within {} s",
                                  totals.datagrams + 1, reply_timeout_seconds)
                    : fmt::format("the daemon closed the connection before it answered "
                                  "datagram {} of {}",
                                  totals.datagrams + 1, datagrams.size());
      break;
    }
    control_answer answer =
        read_control_answer(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
    if (!answer.reply) {
      problem = answer.error ? fmt::format("the daemon refused datagram {}: {}",
                                           totals.datagrams + 1, *answer.error)
                             : fmt::format("the daemon's answer to datagram {} is not a control "
                                           "reply",
                                           totals.datagrams + 1);
      break;
    }
    add_reply(*answer.reply, totals);
    ++totals.datagrams;
  }
  ::close(fd);
  return problem;
}
