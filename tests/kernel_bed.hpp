// The test bed of the user-space kernel's own tests: the fixture that boots
// a fresh kernel for every case and checks that nothing is left behind,
// what each build's allocator does, and the fake extensions and module
// records that the filter's and the modules' tests install.
#pragma once

#include "kernel/host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kernel_bed {

#if defined(__SANITIZE_ADDRESS__)
// Every object comes straight from the system allocator: no slabs, no
// poison, and a freed slot is not handed out again on purpose.
constexpr bool slab_allocator = false;
#else
constexpr bool slab_allocator = true;
#endif

// The release build leaves out the poisoning of freed slots and its check.
#if defined(VESKORIN_POISON) && VESKORIN_POISON == 0
constexpr bool poisoning = false;
#else
constexpr bool poisoning = true;
#endif

// A death test runs its statement in a child process. The threadsafe style
// starts the test program anew for it; the 32-bit MIPS build runs under
// user-mode emulation, which cannot start a MIPS program anew, so there the
// child is forked from the (single-threaded) test instead.
#if defined(__mips__)
constexpr const char *death_test_style = "fast";
#else
constexpr const char *death_test_style = "threadsafe";
#endif

constexpr kernel_cap_t net_admin = 1u << CAP_NET_ADMIN;
constexpr int protocol = 20;

constexpr unsigned int hook_in = 1u << 1;
constexpr unsigned int hook_forward = 1u << 2;

// What the fake extensions and input handlers saw, in order.
inline std::vector<std::string> events;

inline void note(const std::string &what) {
  events.push_back(what);
}

class kernel_test : public testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, death_test_style);
    kernel::boot();
    events.clear();
  }
  void TearDown() override { EXPECT_EQ(kernel::leftovers(), ""); }
};

inline sk_buff *buffer_of(const std::vector<std::uint8_t> &bytes) {
  sk_buff *skb = __alloc_skb(64, GFP_ATOMIC, 0, -1);
  std::memcpy(skb_put(skb, static_cast<unsigned int>(bytes.size())), bytes.data(), bytes.size());
  return skb;
}

// A fake match: answers with `answer` (0 no, 1 yes, 2 no and drop the
// packet), writes its check's hook mask into `hooks`, refuses tag 99.
struct probe_info {
  u32 answer, tag, hooks;
};
// A fake target: returns `verdict`; refuses tag 99.
struct mark_info {
  u32 verdict, tag;
};

inline module extensions{.name = "extensions", .init = nullptr, .exit = nullptr, .refcnt = 0};

inline bool probe_match(const sk_buff *, const net_device *, const net_device *, const xt_match *,
                        const void *matchinfo, int, unsigned int protoff, bool *hotdrop) {
  const auto *info = static_cast<const probe_info *>(matchinfo);
  note("match " + std::to_string(info->tag) + " protoff " + std::to_string(protoff));
  if (info->answer == 2)
    *hotdrop = true;
  return info->answer == 1;
}

inline bool probe_check(const char *table, const void *, const xt_match *, void *matchinfo,
                        unsigned int hook_mask) {
  auto *info = static_cast<probe_info *>(matchinfo);
  note("check " + std::to_string(info->tag) + " " + table);
  info->hooks = hook_mask;
  if (reinterpret_cast<std::uintptr_t>(matchinfo) % 8 != 0)
    note("misaligned");
  return info->tag != 99;
}

inline void probe_destroy(const xt_match *, void *matchinfo) {
  note("destroy " + std::to_string(static_cast<probe_info *>(matchinfo)->tag));
}

inline unsigned int mark_target(sk_buff *, const net_device *, const net_device *,
                                unsigned int hooknum, const xt_target *, const void *targinfo) {
  const auto *info = static_cast<const mark_info *>(targinfo);
  note("target " + std::to_string(info->tag) + " hook " + std::to_string(hooknum));
  return info->verdict;
}

inline bool mark_check(const char *, const void *, const xt_target *, void *targinfo,
                       unsigned int) {
  const auto *info = static_cast<const mark_info *>(targinfo);
  note("check target " + std::to_string(info->tag));
  return info->tag != 99;
}

inline void mark_destroy(const xt_target *, void *targinfo) {
  note("destroy target " + std::to_string(static_cast<mark_info *>(targinfo)->tag));
}

inline xt_match probe_reg{.list = {},
                          .name = "probe",
                          .match = probe_match,
                          .checkentry = probe_check,
                          .destroy = probe_destroy,
                          .me = &extensions,
                          .table = nullptr,
                          .matchsize = sizeof(probe_info),
                          .hooks = 0,
                          .proto = 0,
                          .family = AF_INET,
                          .revision = 0};

inline xt_target mark_reg{.list = {},
                          .name = "MARK",
                          .target = mark_target,
                          .checkentry = mark_check,
                          .destroy = mark_destroy,
                          .me = &extensions,
                          .table = nullptr,
                          .targetsize = sizeof(mark_info),
                          .hooks = 0,
                          .proto = 0,
                          .family = AF_INET,
                          .revision = 0};

template <typename T> kernel::rule_extension extension(const std::string &name, const T &info) {
  kernel::rule_extension ext{name, std::vector<std::uint8_t>(sizeof(T))};
  std::memcpy(ext.data.data(), &info, sizeof(T));
  return ext;
}

inline kernel::rule_extension probe(u32 tag, u32 answer = 1) {
  return extension("probe", probe_info{answer, tag, 0});
}
inline kernel::rule_extension mark(u32 tag, unsigned int verdict = XT_CONTINUE) {
  return extension("MARK", mark_info{verdict, tag});
}

inline kernel::rule_spec verdict_rule(const std::string &verdict) {
  kernel::rule_spec r;
  r.verdict = verdict;
  return r;
}

constexpr u32 ten(u32 n) {
  return 10u << 24 | n;
}

} // namespace kernel_bed

using namespace kernel_bed;
