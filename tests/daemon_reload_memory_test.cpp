// A reload whose reading thread runs out of memory: the daemon goes on with
// the rules in place and says so. This program replaces the C++ heap's
// allocation functions so that, while a test asks it to, every allocation
// of a large block fails as it would on a machine without the memory.
#include "daemon_bed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// While true, an allocation of at least `large_block` bytes fails.
std::atomic<bool> large_blocks_fail = false;
constexpr std::size_t large_block = std::size_t{8} << 20;

void *allocate(std::size_t size) {
  if (large_blocks_fail.load() && size >= large_block)
    return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

// Out of line, so that the compiler does not take a block that the
// operator new above returned and free() frees for a mismatch.
[[gnu::noinline]] void release(void *block) noexcept {
  std::free(block);
}

} // namespace

void *operator new(std::size_t size) {
  if (void *block = allocate(size))
    return block;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) {
  return operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return allocate(size);
}
void operator delete(void *block) noexcept {
  release(block);
}
void operator delete[](void *block) noexcept {
  release(block);
}
void operator delete(void *block, std::size_t) noexcept {
  release(block);
}
void operator delete[](void *block, std::size_t) noexcept {
  release(block);
}
void operator delete(void *block, const std::nothrow_t &) noexcept {
  release(block);
}
void operator delete[](void *block, const std::nothrow_t &) noexcept {
  release(block);
}

namespace {

using daemon_bed::bed;
using daemon_bed::packet_input;
using veskorind::verdict;

constexpr const char *block_rules = "*filter\n"
                                    ":INPUT ACCEPT [0:0]\n"
                                    "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                                    "COMMIT\n";

TEST(daemon_reload_memory_test, memory_that_runs_out_on_the_reading_thread_keeps_the_rules) {
  bed b(block_rules);
  b.start("add 2 10.200.0.3\n");
  // A rule set of 12 MiB, mostly comments: reading it takes a block of
  // more than `large_block`.
  std::string big = "*filter\n:INPUT DROP [0:0]\n";
  const std::string comment = "# " + std::string(1000, 'x') + "\n";
  while (big.size() < (std::size_t{12} << 20))
    big += comment;
  b.rewrite_rules(big + "COMMIT\n");
  big.clear();
  big.shrink_to_fit();

  std::optional<veskorind::reload_outcome> outcome;
  large_blocks_fail = true;
  b.daemon().start_reload([&outcome](const veskorind::reload_outcome &o) { outcome = o; });
  while (!outcome) {
    pollfd ready{b.daemon().reload().fd(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1)
      break;
    b.daemon().reload().handle();
  }
  large_blocks_fail = false;
  ASSERT_TRUE(outcome) << "the reload did not end";
  EXPECT_FALSE(outcome->ok);
  EXPECT_EQ(outcome->message,
            b.rules_path() + " not reloaded: out of memory; the rules in place stay");
  EXPECT_THAT(b.log_text(), ::testing::HasSubstr(" not reloaded: out of memory"));
  EXPECT_EQ(b.handle({packet_input{.bytes = kernel::ipv4_packet(0x0ac80003, 0x0a000009, 17, 8)},
                      packet_input{.bytes = kernel::ipv4_packet(0x0a000001, 0x0a000009, 17, 8)}}),
            (std::vector{verdict::drop, verdict::accept}))
      << "the old set stays";

  // With the memory back, the same file goes in.
  outcome.reset();
  b.daemon().start_reload([&outcome](const veskorind::reload_outcome &o) { outcome = o; });
  while (!outcome) {
    pollfd ready{b.daemon().reload().fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
    b.daemon().reload().handle();
  }
  EXPECT_TRUE(outcome->ok) << outcome->message;
  EXPECT_EQ(b.daemon().stop(), "");
}

} // namespace
