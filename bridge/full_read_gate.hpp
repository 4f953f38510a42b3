// When a bridge may read the bucket whole. A fleet whose bridges must all
// read it again at once (every watch died with a node, every bridge
// restarted) would otherwise put the whole bucket on the servers once per
// router in the same second; each bridge waits a random delay before a
// full read, and a token bucket bounds how many it makes in a row and how
// often after those. Driven by the time points it is given, so that a
// test steps its clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace fleet {

struct full_read_limits {
  // A full read starts at a random point within this delay after it
  // became needed (0: at once).
  std::chrono::milliseconds max_delay{5000};
  // At most `burst` full reads in a row; one more becomes allowed every
  // `refill`.
  int burst = 3;
  std::chrono::milliseconds refill{10000};
};

class full_read_gate {
public:
  using clock = std::chrono::steady_clock;

  full_read_gate(const full_read_limits &limits, std::uint32_t seed);

  // Asked while a full read is needed: when it may start (`now` or
  // earlier when it may start now). The first asking after the last start
  // draws the random delay.
  [[nodiscard]] clock::time_point due(clock::time_point now);

  // A full read starts at `now`: takes a token; the next need draws a
  // delay of its own.
  void start(clock::time_point now);

  // The full reads allowed now, whole ones.
  [[nodiscard]] int tokens(clock::time_point now);

private:
  void refill(clock::time_point now);

  full_read_limits limits_;
  // Mixed from the seed, so that near seeds draw unrelated delays.
  std::mt19937 random_;
  // The full reads allowed, with the part of the next one that has grown
  // since the last.
  double tokens_;
  clock::time_point refilled_at_{};
  bool started_clock_ = false;
  std::optional<clock::time_point> delay_until_;
};

} // namespace fleet
