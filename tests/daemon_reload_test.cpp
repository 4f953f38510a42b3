// Reloading the rules on SIGHUP: the new set takes the old one's place with
// every list both name keeping its entries, learned ones included; a file
// that cannot be read, does not parse or is refused leaves the old set
// exactly as it was and says why in the log.
#include "daemon_bed.hpp"

#include "frontend/list_snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using daemon_bed::bed;
using daemon_bed::packet_input;
using live::verdict;
using bytes = std::vector<std::uint8_t>;

constexpr u32 ten(u32 n) {
  return 0x0a000000 | n;
}
constexpr u32 BLOCKED = 0x0ac80003; // 10.200.0.3

bytes packet(u32 src, u8 protocol) {
  return host::ipv4_packet(src, ten(9), protocol, 8);
}

// List 2 blocks, list 1 learns UDP senders, list 3 blocks ping (in the
// user chain "seen").
constexpr const char *first_rules = "*filter\n"
                                    ":INPUT ACCEPT [0:0]\n"
                                    ":seen - [0:0]\n"
                                    "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                                    "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 60\n"
                                    "-A INPUT -p icmp -j seen\n"
                                    "-A seen -m veskorin --src-id 3 -j DROP\n"
                                    "COMMIT\n";

// Lists 1 and 2 again, list 3 no more; only learned senders get in,
// through a chain "seen" of the new set's own.
constexpr const char *second_rules = "*filter\n"
                                     ":INPUT DROP [0:0]\n"
                                     ":seen - [0:0]\n"
                                     "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 60\n"
                                     "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                                     "-A INPUT -j seen\n"
                                     "-A seen -m veskorin --src-id 1 -j ACCEPT\n"
                                     "COMMIT\n";

// Rules in each user chain that the tests' sets name, when it exists.
std::map<std::string, std::size_t> user_chains() {
  std::map<std::string, std::size_t> chains;
  for (const char *name : {"seen", "seen (replaced)", "a", "b"})
    if (host::find_chain(host::filter_table, name))
      chains[name] = host::rule_count(host::filter_table, name);
  return chains;
}

std::vector<std::pair<u32, bool>> entries_of(u32 id) {
  std::vector<std::pair<u32, bool>> entries;
  for (const list_snapshot &list : snapshot_lists())
    if (list.id == id)
      for (const entry_snapshot &entry : list.entries)
        entries.emplace_back(entry.low, entry.dynamic);
  return entries;
}

TEST(daemon_reload_test, the_new_set_replaces_the_old_and_shared_lists_keep_their_entries) {
  bed b(first_rules);
  b.start("add 2 10.200.0.3\nadd 3 10.0.0.7\n");
  EXPECT_EQ(b.handle({packet_input{.bytes = packet(ten(1), 17)}}), std::vector{verdict::accept});
  ASSERT_EQ(entries_of(1), (std::vector<std::pair<u32, bool>>{{ten(1), true}}));

  b.rewrite_rules(second_rules);
  ASSERT_TRUE(b.daemon().reload());
  EXPECT_EQ(entries_of(1), (std::vector<std::pair<u32, bool>>{{ten(1), true}}));
  EXPECT_EQ(entries_of(2), (std::vector<std::pair<u32, bool>>{{BLOCKED, false}}));
  EXPECT_EQ(host::rule_count(host::filter_table, host::input_chain), 3u);
  EXPECT_EQ(user_chains(), (std::map<std::string, std::size_t>{{"seen", 1}}));
  std::vector<rule_summary> rules = b.daemon().summary().rules;
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[3].text, "-A seen -m veskorin --src-id 1 -j ACCEPT");

  // The learned sender gets in, the blocked one and strangers meet the
  // new policy or the block list.
  EXPECT_EQ(
      b.handle({packet_input{.bytes = packet(ten(1), 6)}, packet_input{.bytes = packet(ten(5), 6)},
                packet_input{.bytes = packet(BLOCKED, 17)}}),
      (std::vector{verdict::accept, verdict::drop, verdict::drop}));
  EXPECT_EQ(host::rule_counters(host::filter_table, "seen", 0).packets, 1u);
  EXPECT_THAT(b.log_text(), ::testing::HasSubstr("reloaded"));
  EXPECT_EQ(b.daemon().stop(), "");
}

// Everything a packet or a reader of the table could tell apart.
struct table_state {
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> rules;
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> policies;
  std::vector<std::tuple<u32, u32, std::vector<std::pair<u32, bool>>>> lists;
  std::size_t input_rules = 0;
  std::map<std::string, std::size_t> user_chains;
  bool operator==(const table_state &) const = default;
};

table_state state_of(live::filter_daemon &daemon) {
  table_state state;
  replay_summary summary = daemon.summary();
  for (const rule_summary &rule : summary.rules)
    state.rules.emplace_back(rule.text, rule.counters.packets, rule.counters.bytes);
  for (const policy_summary &policy : summary.policies)
    state.policies.emplace_back(policy.chain, policy.policy, policy.counters.packets);
  for (const list_snapshot &list : copy_lists(summary))
    state.lists.emplace_back(list.id, list.count, entries_of(list.id));
  state.input_rules = host::rule_count(host::filter_table, host::input_chain);
  state.user_chains = user_chains();
  return state;
}

TEST(daemon_reload_test, a_file_that_is_bad_or_refused_leaves_the_old_set_as_it_was) {
  struct bad_file {
    const char *what;
    const char *text; // nullptr: the file is gone
    const char *logged;
  };
  const bad_file cases[] = {
      {"a line that does not parse",
       "*filter\n:INPUT DROP [0:0]\n-A INPUT -m veskorin --src-id 1 -j ACCEPT\n-A INPUT --bogus\n"
       "COMMIT\n",
       ".txt:4: "},
      // The first rules go in (a new list and a chain named as the old
      // set's among them) before the loop is refused; all of it must go
      // again, the new chains and the policy too.
      {"a rule that the packet filter refuses half way",
       "*filter\n:INPUT DROP [0:0]\n:a - [0:0]\n:b - [0:0]\n:seen - [0:0]\n"
       "-A INPUT -m veskorin --src-id 7 -j DROP\n-A INPUT -p udp -j VESKORIN --id 1 --dir src\n"
       "-A seen -j DROP\n-A INPUT -j seen\n-A a -j b\n-A b -j a\nCOMMIT\n",
       ".txt:11: the packet filter refused the rule"},
      {"a file that is gone", nullptr, ".txt: cannot be opened"},
  };
  for (const bad_file &c : cases) {
    SCOPED_TRACE(c.what);
    bed b(first_rules);
    b.start("add 2 10.200.0.3\n");
    (void)b.handle(
        {packet_input{.bytes = packet(ten(1), 17)}, packet_input{.bytes = packet(BLOCKED, 6)}});
    table_state before = state_of(b.daemon());
    ASSERT_EQ(before.user_chains, (std::map<std::string, std::size_t>{{"seen", 1}}));
    if (c.text != nullptr)
      b.rewrite_rules(c.text);
    else
      std::filesystem::remove(b.rules_path());

    EXPECT_FALSE(b.daemon().reload());
    EXPECT_EQ(state_of(b.daemon()), before);
    EXPECT_THAT(b.log_text(), ::testing::HasSubstr(c.logged));
    EXPECT_THAT(b.log_text(), ::testing::HasSubstr("not reloaded"));
    // Packets still meet the old set: the policy is ACCEPT again.
    EXPECT_EQ(b.handle({packet_input{.bytes = packet(ten(5), 6)},
                        packet_input{.bytes = packet(BLOCKED, 6)}}),
              (std::vector{verdict::accept, verdict::drop}));
    EXPECT_EQ(b.daemon().stop(), "");
  }
}

} // namespace
