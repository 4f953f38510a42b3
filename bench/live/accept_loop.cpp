// The bare queue loop that the daemon is measured against: binds a queue
// with the daemon's own binding, accepts every packet, and counts. Packets
// and verdicts go batched as the daemon has them (full), or by the
// baselines of bench/live/plain_queue.hpp: batched reads with one verdict
// per system call (reads), or one packet per read and one verdict per
// system call (none). Runs until SIGTERM or SIGINT, or
// --seconds; prints one JSON object with the queue's counters.
//
//   veskorin_live_accept --queue 0 --batching full --seconds 30
#include "bench/live/plain_queue.hpp"
#include "daemon/queue/nfqueue.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace {

// A descriptor that becomes readable on SIGTERM or SIGINT, which no longer
// end the process.
int stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

// Accepts everything until stopped; returns the seconds from the first
// packet to the last.
double accept_all(veskorind::packet_queue &queue, int stop,
                  std::chrono::steady_clock::time_point end) {
  std::vector<veskorind::verdict> verdicts(veskorind::max_batch, veskorind::verdict::accept);
  std::array<pollfd, 2> ready{pollfd{queue.fd(), POLLIN, 0}, pollfd{stop, POLLIN, 0}};
  std::chrono::steady_clock::time_point first{}, last{};
  while (std::chrono::steady_clock::now() < end) {
    const auto packets = queue.receive();
    if (packets.empty()) {
      if (::poll(ready.data(), ready.size(), 100) > 0 && ready[1].revents)
        break;
      continue;
    }
    last = std::chrono::steady_clock::now();
    if (first == std::chrono::steady_clock::time_point{})
      first = last;
    queue.send_verdicts(std::span(verdicts).first(packets.size()));
  }
  return std::chrono::duration<double>(last - first).count();
}

} // namespace

int main(int argc, char **argv) {
  std::uint16_t number = 0;
  std::string mode = "full";
  double seconds = 600;
  CLI::App app{"Accepts every packet of a kernel queue, counting"};
  app.add_option("--queue", number, "queue number");
  app.add_option("--batching", mode, "full, reads or none")
      ->check(CLI::IsMember({"full", "reads", "none"}));
  app.add_option("--seconds", seconds, "stop after this long at the latest");
  CLI11_PARSE(app, argc, argv);

  try {
    const int stop = stop_signals();
    const std::uint16_t numbers[] = {number};
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    if (mode != "full") {
      const plain_counts counts = accept_plainly(number, mode == "reads", stop, end);
      fmt::print("{{\"packets\": {}, \"messages\": {}, \"enobufs\": {}, \"unfiltered\": 0, "
                 "\"busy_seconds\": {:.6f}}}\n",
                 counts.packets, counts.messages, counts.enobufs, counts.busy_seconds);
      return 0;
    }
    auto queue = veskorind::open_kernel_queue(numbers);
    const double busy = accept_all(*queue, stop, end);
    const veskorind::queue_counters counters = queue->counters(number);
    fmt::print("{{\"packets\": {}, \"messages\": {}, \"enobufs\": {}, \"unfiltered\": {}, "
               "\"busy_seconds\": {:.6f}}}\n",
               counters.packets, counters.messages, queue->enobufs(), counters.unfiltered, busy);
  } catch (const std::exception &error) {
    fmt::print(stderr, "veskorin_live_accept: {}\n", error.what());
    return 1;
  }
  return 0;
}
