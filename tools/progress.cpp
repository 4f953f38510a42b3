/*
 * Redraws a bar in place on stderr: update returns to the start of the line and writes over it,
 * erase clears it, and destruction erases whatever is still drawn.
 */
#include "tools/progress.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

constexpr int bar_width = 40;
constexpr auto redraw_interval = std::chrono::milliseconds(100);

} // namespace

// A total of zero keeps the bar hidden, so update cannot divide by zero.
progress_bar::progress_bar(bool wanted, std::uint64_t total)
    : shown_(wanted && isatty(STDERR_FILENO) == 1 && total > 0), total_(total) {}

progress_bar::~progress_bar() {
  erase();
}

void progress_bar::update(std::uint64_t done, std::uint64_t packets) {
  if (!shown_)
    return;
  auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_ < redraw_interval)
    return;
  last_ = now;
  drawn_ = true;
  std::uint64_t percent = std::min<std::uint64_t>(100, done * 100 / total_);
  // 30 of 120 bytes is 25 percent, so 10 of 40 cells are filled.
  int filled = static_cast<int>(percent * bar_width / 100);
  fmt::print(stderr, "\r[{}{}] {:3}%  {} packets", std::string(filled, '#'),
             std::string(bar_width - filled, '.'), percent, packets);
  std::fflush(stderr);
}

void progress_bar::erase() {
  if (!drawn_)
    return;
  fmt::print(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}
