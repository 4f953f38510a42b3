// The bare queue loop on several queues: one thread per queue, each with
// its own kernel queue, accepting every packet with batched reads and
// verdicts, as the daemon's workers do without the module. Runs until
// SIGTERM or SIGINT, or --seconds; prints one JSON object with the packets
// of all queues.
//
//   veskorin_live_accept_threads --queues 4 --seconds 30
#include "daemon/queue/nfqueue.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Accepts everything until `stop` is readable or `end` passes; returns the
// packets received.
std::uint64_t accept_all(std::uint16_t number, int stop, std::chrono::steady_clock::time_point end,
                         std::atomic<bool> &failed) {
  try {
    const std::uint16_t numbers[] = {number};
    auto queue = veskorind::open_kernel_queue(numbers);
    std::vector<veskorind::verdict> verdicts(veskorind::max_batch, veskorind::verdict::accept);
    std::array<pollfd, 2> ready{pollfd{queue->fd(), POLLIN, 0}, pollfd{stop, POLLIN, 0}};
    while (std::chrono::steady_clock::now() < end) {
      const auto packets = queue->receive();
      if (packets.empty()) {
        if (::poll(ready.data(), ready.size(), 100) > 0 && ready[1].revents)
          break;
        continue;
      }
      queue->send_verdicts(std::span(verdicts).first(packets.size()));
    }
    return queue->counters(number).packets;
  } catch (const std::exception &error) {
    fmt::print(stderr, "veskorin_live_accept_threads: queue {}: {}\n", number, error.what());
    failed = true;
    return 0;
  }
}

} // namespace

int main(int argc, char **argv) {
  unsigned queues = 1;
  double seconds = 600;
  CLI::App app{"Accepts every packet of queues 0 to N-1, one thread each, counting"};
  app.add_option("--queues", queues, "number of queues, from 0 on")->check(CLI::Range(1u, 64u));
  app.add_option("--seconds", seconds, "stop after this long at the latest");
  CLI11_PARSE(app, argc, argv);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Readable on SIGTERM or SIGINT, for every thread; never read.
  const int stop = signalfd(-1, &set, SFD_CLOEXEC);
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(seconds));
  std::atomic<bool> failed{false};
  std::vector<std::uint64_t> packets(queues, 0);
  std::vector<std::thread> threads;
  for (unsigned q = 0; q < queues; ++q)
    threads.emplace_back(
        [&, q] { packets[q] = accept_all(static_cast<std::uint16_t>(q), stop, end, failed); });
  for (std::thread &thread : threads)
    thread.join();
  std::uint64_t total = 0;
  for (std::uint64_t count : packets)
    total += count;
  fmt::print("{{\"packets\": {}, \"queues\": {}}}\n", total, queues);
  return failed ? 1 : 0;
}
