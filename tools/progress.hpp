// A one-line progress bar on stderr, drawn only when stderr is a terminal
// and at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>

class progress_bar {
public:
  // `total` is the amount of work in bytes.
  explicit progress_bar(bool wanted, std::uint64_t total);
  ~progress_bar();
  progress_bar(const progress_bar &) = delete;
  progress_bar &operator=(const progress_bar &) = delete;

  void update(std::uint64_t done, std::uint64_t packets);
  // Erases the bar until the next update.
  void erase();

private:
  bool shown_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point last_{};
  bool drawn_ = false;
};
