// The kernel log and the kernel's stop.
//
// printk appends its text to a pending line; every newline completes a line,
// which is kept exactly as printed (newline included) for hosts to read and
// is optionally echoed to stderr. Text without a newline stays pending and
// starts the next line, as in a kernel log. Processors print under one
// lock, so that lines never interleave.
#include "kernel/internal.hpp"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct kernel_log {
  std::mutex lock;
  std::vector<std::string> lines;
  std::string pending;
  bool echo = false;
};

inline kernel_log &klog() {
  static auto *const state = new kernel_log{};
  return *state;
}

// Formats into a string, whatever the length of the result.
std::string format(const char *fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  char small[256];
  int length = std::vsnprintf(small, sizeof small, fmt, args);
  std::string text;
  if (length < 0) {
    text = "(unprintable log line)";
  } else if (static_cast<std::size_t>(length) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(length));
  } else {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(again);
  return text;
}

void append(kernel_log &log, const std::string &text) {
  std::size_t start = 0;
  for (std::size_t newline = text.find('\n'); newline != std::string::npos;
       newline = text.find('\n', start)) {
    log.pending.append(text, start, newline + 1 - start);
    if (log.echo)
      std::fputs(log.pending.c_str(), stderr);
    log.lines.push_back(std::move(log.pending));
    log.pending.clear();
    kernel::note_activity();
    start = newline + 1;
  }
  log.pending.append(text, start, std::string::npos);
}

} // namespace

int printk(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = format(fmt, args);
  va_end(args);
  kernel_log &log = klog();
  const std::lock_guard hold(log.lock);
  append(log, text);
  return static_cast<int>(text.size());
}

namespace kernel {

namespace {
// Never reset by a boot, so that a host's last reading of it stays behind.
std::atomic<std::size_t> activity_count{0};
} // namespace

void note_activity() {
  activity_count.fetch_add(1, std::memory_order_release);
}

void panic(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = format(fmt, args);
  va_end(args);
  if (text.empty() || text.back() != '\n')
    text += '\n';
  std::fprintf(stderr, "kernel BUG: %s", text.c_str());
  std::fflush(stderr);
  std::abort();
}

void reset_log(bool echo) {
  kernel_log &log = klog();
  const std::lock_guard hold(log.lock);
  log.lines.clear();
  log.pending.clear();
  log.echo = echo;
}

} // namespace kernel

namespace kernel {

const std::vector<std::string> &log() {
  return klog().lines;
}

std::size_t activity() {
  return kernel::activity_count.load(std::memory_order_acquire);
}

void clear_log() {
  kernel_log &log = klog();
  const std::lock_guard hold(log.lock);
  log.lines.clear();
  log.pending.clear();
}

void echo_log(bool on) {
  kernel_log &log = klog();
  const std::lock_guard hold(log.lock);
  log.echo = on;
}

} // namespace kernel
