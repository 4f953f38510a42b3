#include "bridge/daemon_link.hpp"

#include "client/daemon_client.hpp"
#include "frontend/address.hpp"
#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace fleet {

namespace {

constexpr int send_timeout_ms = 30000;
constexpr std::size_t largest_awaited = 1024;

} // namespace

// Adds to `statics` as it goes, so after an error the lists read before it are already in there.
std::string read_statics(const std::string &runtime_dir, const std::vector<u32> &lists,
                         daemon_statics &statics) {
  for (u32 id : lists) {
    bool seen = false;
    bool unreachable = false;
    std::string problem;
    try {
      problem = query_status(
          runtime_dir, status_query{.list = id, .lists = true},
          [&](const nlohmann::ordered_json &line) {
            if (line.value("type", "") != "list")
              return;
            seen = true;
            // Creates the list's set even when it has no entries, so that a list held but empty
            // differs from a missing one.
            range_set &ranges = statics.lists[id];
            for (const auto &entry : line.at("entries")) {
              if (entry.at("dynamic").get<bool>()) {
                statics.learned++;
                continue;
              }
              ranges.emplace(parse_address(entry.at("low").get<std::string>()),
                             parse_address(entry.at("high").get<std::string>()));
            }
          },
          unreachable);
    } catch (const std::exception &error) {
      return fmt::format("the daemon's status of list {} cannot be read: {}", id, error.what());
    }
    if (!problem.empty())
      return problem;
    if (!seen)
      statics.missing.push_back(id);
  }
  return "";
}

void control_link::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  // Replies owed by the old connection never arrive on a new one; counts kept here would be
  // matched to the wrong replies.
  awaited_.clear();
}

bool control_link::open(std::string &problem) {
  if (fd_ >= 0)
    return true;
  fd_ = connect_daemon(runtime_dir_, control_socket_name, SOCK_SEQPACKET, problem);
  return fd_ >= 0;
}

std::string control_link::send(std::span<const record> records) {
  std::string problem;
  if (!open(problem))
    return problem;
  // With room for 100 records in a datagram, for example, 250 records go out as 100, 100 and 50.
  for (std::size_t first = 0; first < records.size(); first += records_per_datagram) {
    std::size_t count = std::min(records_per_datagram, records.size() - first);
    if (!send_datagram(encode_native(records.subspan(first, count)), problem)) {
      close();
      return problem;
    }
    if (awaited_.size() == largest_awaited)
      awaited_.pop_front();
    // Noted only once the datagram is sent, so replies read while waiting for room are matched to
    // earlier datagrams.
    awaited_.push_back(count);
  }
  read_replies();
  return "";
}

// Waits for room to send, reading replies meanwhile: a daemon that holds
// back a peer's datagrams until it read their replies is never stalled by
// the bridge.
bool control_link::send_datagram(const std::vector<std::uint8_t> &datagram, std::string &problem) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(send_timeout_ms);
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer an error returned here instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0)
      return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      problem = fmt::format("the daemon's control socket: {}", std::strerror(errno));
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      problem = fmt::format("the daemon took no control datagram for {} s", send_timeout_ms / 1000);
      return false;
    }
    pollfd wait{.fd = fd_, .events = POLLIN | POLLOUT, .revents = 0};
    (void)::poll(&wait, 1, static_cast<int>(left));
    if (wait.revents & POLLIN)
      read_replies();
  }
}

void control_link::read_replies() {
  if (fd_ < 0)
    return;
  char buffer[65536];
  for (;;) {
    ssize_t length = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (length < 0 && errno == EINTR)
      continue;
    // Nothing waiting and a closed connection both end the reading; the latter is left for the
    // next send to find.
    if (length <= 0)
      return;
    take_reply(std::string_view(buffer, static_cast<std::size_t>(length)));
  }
}

void control_link::take_reply(std::string_view text) {
  std::size_t expected = 0;
  if (!awaited_.empty()) {
    expected = awaited_.front();
    awaited_.pop_front();
  }
  control_answer answer = read_control_answer(text);
  if (answer.error) {
    refused_++;
    refused_records_ += expected;
    log_("error", fmt::format("the daemon refused a control datagram: {}", *answer.error));
    untold();
    return;
  }
  if (!answer.reply) {
    if (!answer.reload)
      log_("warning", "the daemon's control reply is not one the bridge knows");
    return;
  }
  take_refusals(*answer.reply, expected);
  for (const std::string &line : answer.reply->log)
    log_("warning", fmt::format("the daemon, on a control datagram: {}", line));
}

void control_link::take_refusals(const control_reply &reply, std::size_t expected) {
  if (reply.refused == 0 && reply.records == expected)
    return;
  refused_++;
  refused_records_ += reply.refused;
  if (reply.records != expected)
    log_("error", fmt::format("the daemon took {} of the {} records of a control datagram",
                              reply.records, expected));
  if (reply.refused != 0)
    log_("error", fmt::format("the daemon carried out {} of the {} records of a control datagram "
                              "and refused {}{}",
                              reply.carried_out, reply.records, reply.refused,
                              reply.refusals.empty()
                                  ? std::string()
                                  : fmt::format(", the first '{}' ({})",
                                                format_control_line(reply.refusals[0].refused),
                                                reply.refusals[0].reason)));
  if (on_refusal_.record_refused)
    for (const control_refusal &refusal : reply.refusals)
      on_refusal_.record_refused(refusal.refused);
  if (reply.refusals_left_out != 0 || reply.records != expected)
    untold();
}

void control_link::untold() {
  if (on_refusal_.refusals_untold)
    on_refusal_.refusals_untold();
}

} // namespace fleet
