// The bridge's side of the daemon's local sockets: the static entries of
// the managed lists, asked for through the status socket, and control
// datagrams sent through the control socket.
//
// A daemon that answers each control datagram with a reply datagram
// (client/messages.hpp) has its replies read as they come and checked:
// each record the module refused is logged, counted and handed back, so
// that the bridge does not take it as carried out. One that sends no
// replies is not waited for.
#pragma once

#include "bridge/list_mirror.hpp"
#include "client/messages.hpp"
#include "frontend/records.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace fleet {

// Each log line the bridge writes, with its level ("info", "warning",
// "error").
using log_fn = std::function<void(const char *level, const std::string &line)>;

struct daemon_statics {
  list_ranges lists;        // the static entries of each list the daemon holds
  std::vector<u32> missing; // managed lists the daemon does not hold
  std::size_t learned = 0;  // learned entries seen (left alone)
};

// The static entries of `lists`, as the daemon's status tells them; ""
// or what went wrong.
[[nodiscard]] std::string read_statics(const std::string &runtime_dir,
                                       const std::vector<u32> &lists, daemon_statics &statics);

// What the replies tell of records that were not carried out: each record
// the module refused, as its reply lists it, and each datagram whose
// refused records cannot be told one by one (the daemon refused it whole,
// or listed only the first of them).
struct refusal_handler {
  std::function<void(const record &refused)> record_refused;
  std::function<void()> refusals_untold;
};

class control_link {
public:
  control_link(std::string runtime_dir, log_fn log, refusal_handler on_refusal = {})
      : runtime_dir_(std::move(runtime_dir)), log_(std::move(log)),
        on_refusal_(std::move(on_refusal)) {}
  control_link(const control_link &) = delete;
  control_link &operator=(const control_link &) = delete;
  ~control_link() { close(); }

  // Sends the records in as few datagrams as the daemon takes; "" or what
  // went wrong (the connection is then closed, and opened again by the
  // next send).
  [[nodiscard]] std::string send(std::span<const record> records);

  // Reads the replies that came, without waiting.
  void read_replies();

  void close();

  // Replies that told of records not carried out, and the records the
  // module refused.
  [[nodiscard]] std::uint64_t refused_replies() const { return refused_; }
  [[nodiscard]] std::uint64_t refused_records() const { return refused_records_; }

private:
  bool open(std::string &problem);
  bool send_datagram(const std::vector<std::uint8_t> &datagram, std::string &problem);
  void take_reply(std::string_view reply);
  void take_refusals(const control_reply &reply, std::size_t expected);
  void untold();

  std::string runtime_dir_;
  log_fn log_;
  refusal_handler on_refusal_;
  int fd_ = -1;
  // The records of each datagram not yet answered, the oldest first; a
  // daemon that sends no replies never empties it, so it keeps only the
  // latest.
  std::deque<std::size_t> awaited_;
  std::uint64_t refused_ = 0;
  std::uint64_t refused_records_ = 0;
};

} // namespace fleet
