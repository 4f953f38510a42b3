// The daemon's status in the Prometheus text format, written to a file
// every 10 seconds for a collector that reads files (the node exporter's
// textfile collector): made in full beside the file and renamed over it,
// so that a reader sees the whole of one moment or of the one before, in
// a directory opened once (see replaced_file.hpp).
// A write that fails is logged once, until one succeeds again; the daemon
// goes on either way.
#pragma once

#include "daemon/core/event_source.hpp"
#include "daemon/sockets/local_sockets.hpp"
#include "daemon/sockets/replaced_file.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace veskorind {

inline constexpr std::int64_t metrics_interval = 10 * second_in_nanoseconds;

class metrics_file final : public event_source {
public:
  // Throws std::runtime_error when its descriptor cannot be made.
  metrics_file(std::string path, filter_daemon &daemon, const local_sockets &sockets, logger &log);
  ~metrics_file() override;
  metrics_file(const metrics_file &) = delete;
  metrics_file &operator=(const metrics_file &) = delete;

  // Never readable: the file is written on time, from tend().
  [[nodiscard]] int fd() const override { return fd_; }
  void handle() override {}
  // Writes the file when it is due, and the first time at once.
  void tend() override;
  [[nodiscard]] std::optional<std::int64_t> next_deadline() const override { return due_; }

  // Writes the file now; false when it could not be written.
  bool write();

private:
  std::string path_;
  replaced_file file_;
  filter_daemon &daemon_;
  const local_sockets &sockets_;
  logger &log_;
  int fd_ = -1;
  std::optional<std::int64_t> due_;
  bool failing_ = false;
};

} // namespace veskorind
