// Reloading the rules: the new set takes the old one's place with every
// list both name keeping its entries, learned ones included; a file that
// cannot be read, is no regular file, is too large, does not parse or is
// refused leaves the old set exactly as it was and says why. The file is
// read on a thread of its own beside the packets; the new set goes in in bounded
// steps with packets between them, and one step switches; reloads asked
// for meanwhile coalesce into one; an allocation that fails anywhere on
// the way leaves one whole set and nothing behind.
#include "daemon/sockets/daemon_requests.hpp"
#include "daemon_bed.hpp"

#include "frontend/input_file.hpp"
#include "frontend/list_snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

using daemon_bed::bed;
using daemon_bed::packet_input;
using veskorind::verdict;
using bytes = std::vector<std::uint8_t>;

constexpr u32 ten(u32 n) {
  return 0x0a000000 | n;
}
constexpr u32 BLOCKED = 0x0ac80003; // 10.200.0.3

bytes packet(u32 src, u8 protocol) {
  return kernel::ipv4_packet(src, ten(9), protocol, 8);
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

// Rules in each chain that holds a set the tests' files make, when it
// exists: the homes of the built-in chains and of the user chains.
std::map<std::string, std::size_t> set_chains() {
  std::map<std::string, std::size_t> chains;
  for (int set = 1; set <= 4; ++set)
    for (const char *name : {"INPUT", "FORWARD", "OUTPUT", "seen", "a", "b"}) {
      std::string home = std::string(name) + " (set " + std::to_string(set) + ")";
      if (kernel::find_chain(kernel::filter_table, home))
        chains[home] = kernel::rule_count(kernel::filter_table, home);
    }
  return chains;
}

// Waits for the reload's descriptor, as the loop does, giving up after
// 10 s; false when it did not become readable.
bool wait_for(const veskorind::rule_reload &reload) {
  pollfd ready{reload.fd(), POLLIN, 0};
  return ::poll(&ready, 1, 10'000) == 1;
}

// Runs a reload to its end as the loop would, calling `between` after
// each of its turns (where packets would run); returns its outcome.
veskorind::reload_outcome reload(bed &b, const std::function<void()> &between = {}) {
  std::optional<veskorind::reload_outcome> outcome;
  b.daemon().start_reload([&outcome](const veskorind::reload_outcome &o) { outcome = o; });
  while (!outcome) {
    if (!wait_for(b.daemon().reload())) {
      ADD_FAILURE() << "the reload did not wake the loop";
      return {};
    }
    b.daemon().reload().handle();
    if (between)
      between();
  }
  return *outcome;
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
  veskorind::reload_outcome outcome = reload(b);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.message, "rules reloaded from " + b.rules_path() + ": 4 rules");
  EXPECT_EQ(entries_of(1), (std::vector<std::pair<u32, bool>>{{ten(1), true}}));
  EXPECT_EQ(entries_of(2), (std::vector<std::pair<u32, bool>>{{BLOCKED, false}}));
  // The built-in chain holds the jump to the new set's home; the old set's
  // chains are gone.
  EXPECT_EQ(kernel::rule_count(kernel::filter_table, kernel::input_chain), 1u);
  EXPECT_EQ(set_chains(), (std::map<std::string, std::size_t>{{"INPUT (set 2)", 3},
                                                              {"FORWARD (set 2)", 0},
                                                              {"OUTPUT (set 2)", 0},
                                                              {"seen (set 2)", 1}}));
  std::vector<rule_summary> rules = b.daemon().summary().rules;
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[3].text, "-A seen -m veskorin --src-id 1 -j ACCEPT");

  // The learned sender gets in, the blocked one and strangers meet the
  // new policy or the block list.
  EXPECT_EQ(
      b.handle({packet_input{.bytes = packet(ten(1), 6)}, packet_input{.bytes = packet(ten(5), 6)},
                packet_input{.bytes = packet(BLOCKED, 17)}}),
      (std::vector{verdict::accept, verdict::drop, verdict::drop}));
  EXPECT_EQ(b.daemon().summary().rules[3].counters.packets, 1u);
  EXPECT_THAT(b.log_text(), ::testing::HasSubstr("rules reloaded from"));
  EXPECT_EQ(b.daemon().stop(), "");
}

// Everything a packet or a reader of the table could tell apart.
struct table_state {
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> rules;
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> policies;
  std::vector<std::tuple<u32, u32, std::vector<std::pair<u32, bool>>>> lists;
  std::size_t input_rules = 0;
  std::map<std::string, std::size_t> chains;
  bool operator==(const table_state &) const = default;
};

table_state state_of(veskorind::filter_daemon &daemon) {
  table_state state;
  filter_summary summary = daemon.summary();
  for (const rule_summary &rule : summary.rules)
    state.rules.emplace_back(rule.text, rule.counters.packets, rule.counters.bytes);
  for (const policy_summary &policy : summary.policies)
    state.policies.emplace_back(policy.chain, policy.policy, policy.counters.packets);
  for (const list_snapshot &list : copy_lists(summary))
    state.lists.emplace_back(list.id, list.count, entries_of(list.id));
  state.input_rules = kernel::rule_count(kernel::filter_table, kernel::input_chain);
  state.chains = set_chains();
  return state;
}

TEST(daemon_reload_test, a_file_that_is_bad_or_refused_leaves_the_old_set_as_it_was) {
  struct bad_file {
    const char *what;
    const char *text; // nullptr: the file is gone, or `make` puts another in its place
    const char *logged;
    void (*make)(const std::string &path) = nullptr;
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
      // Neither waited on nor read without end.
      {"a FIFO with no writer", nullptr, ".txt: is a FIFO, not a regular file",
       [](const std::string &path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to /dev/zero", nullptr, ".txt: is a character device, not a regular file",
       [](const std::string &path) { std::filesystem::create_symlink("/dev/zero", path); }},
      {"a file larger than the cap", nullptr,
       ".txt: is larger than 64 MiB, the most a rule file may hold",
       [](const std::string &path) {
         std::ofstream(path).close();
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(text_input_cap + 1)), 0);
       }},
  };
  for (const bad_file &c : cases) {
    SCOPED_TRACE(c.what);
    bed b(first_rules);
    b.start("add 2 10.200.0.3\n");
    (void)b.handle(
        {packet_input{.bytes = packet(ten(1), 17)}, packet_input{.bytes = packet(BLOCKED, 6)}});
    table_state before = state_of(b.daemon());
    ASSERT_EQ(before.chains, (std::map<std::string, std::size_t>{{"INPUT (set 1)", 3},
                                                                 {"FORWARD (set 1)", 0},
                                                                 {"OUTPUT (set 1)", 0},
                                                                 {"seen (set 1)", 1}}));
    if (c.text != nullptr) {
      b.rewrite_rules(c.text);
    } else {
      std::filesystem::remove(b.rules_path());
      if (c.make != nullptr)
        c.make(b.rules_path());
    }

    veskorind::reload_outcome outcome = reload(b);
    EXPECT_FALSE(outcome.ok);
    EXPECT_THAT(outcome.message, ::testing::HasSubstr(c.logged));
    EXPECT_THAT(outcome.message, ::testing::EndsWith("not reloaded: the rules in place stay"));
    EXPECT_EQ(state_of(b.daemon()), before);
    EXPECT_THAT(b.log_text(), ::testing::HasSubstr(c.logged));
    EXPECT_THAT(b.log_text(), ::testing::HasSubstr("not reloaded"));
    // Packets still meet the old set: the policy is ACCEPT again.
    EXPECT_EQ(b.handle({packet_input{.bytes = packet(ten(5), 6)},
                        packet_input{.bytes = packet(BLOCKED, 6)}}),
              (std::vector{verdict::accept, verdict::drop}));
    EXPECT_EQ(b.daemon().stop(), "");
    std::filesystem::remove(b.rules_path());
  }
}

// Many rules: the old set lets 10.0.0.1 in, the new one drops it with its
// last rule. A packet from it after every turn of the reload meets the
// old set until one turn switches, and the new set only after that.
TEST(daemon_reload_test, the_new_set_goes_in_in_bounded_steps_and_packets_see_one_set_whole) {
  std::string many = "*filter\n:INPUT ACCEPT [0:0]\n:seen - [0:0]\n";
  for (int i = 0; i < 1000; ++i)
    many += "-A INPUT -s 10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
            " -j seen\n";
  many += "-A seen -j DROP\n-A INPUT -s 10.0.0.1 -j DROP\nCOMMIT\n";
  bed b("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -s 10.0.0.1 -j ACCEPT\nCOMMIT\n");
  b.start();
  b.rewrite_rules(many);
  std::vector<verdict> seen;
  std::size_t most_per_turn = 0, before = 0;
  veskorind::reload_outcome outcome = reload(b, [&] {
    std::size_t now = kernel::rule_count(kernel::filter_table, "INPUT (set 2)");
    most_per_turn = std::max(most_per_turn, now - std::min(now, before));
    before = now;
    seen.push_back(b.handle({packet_input{.bytes = packet(ten(1), 17)}}).front());
  });
  ASSERT_TRUE(outcome.ok) << outcome.message;
  EXPECT_LE(most_per_turn, veskorind::rule_table::rules_per_step);
  auto switched = std::find(seen.begin(), seen.end(), verdict::drop);
  EXPECT_GE(switched - seen.begin(), 4) << "1002 rules go in over several turns";
  EXPECT_TRUE(std::all_of(seen.begin(), switched, [](verdict v) { return v == verdict::accept; }));
  EXPECT_TRUE(std::all_of(switched, seen.end(), [](verdict v) { return v == verdict::drop; }));
  EXPECT_EQ(b.daemon().summary().rules.back().counters.packets,
            static_cast<std::uint64_t>(seen.end() - switched));
  EXPECT_EQ(b.daemon().stop(), "");

  // A daemon that stops half way through a reload leaves nothing either.
  bed halfway("*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n");
  halfway.start();
  halfway.rewrite_rules(many);
  halfway.daemon().start_reload();
  for (int turn = 0; turn < 3; ++turn) {
    ASSERT_TRUE(wait_for(halfway.daemon().reload()));
    halfway.daemon().reload().handle();
  }
  ASSERT_TRUE(halfway.daemon().reload().running());
  EXPECT_EQ(halfway.daemon().stop(), "");
}

// The file is read on a thread of its own while packets go on. Two more
// reloads asked for meanwhile make one follow-up, which reads the file
// anew and whose outcome both hear.
TEST(daemon_reload_test,
     the_file_is_read_beside_the_packets_and_reloads_asked_meanwhile_make_one_more) {
  bed b(first_rules);
  b.start("add 2 10.200.0.3\n");
  b.rewrite_rules(second_rules);
  std::vector<std::string> heard;
  auto hear = [&heard](const char *who) {
    return [&heard, who](const veskorind::reload_outcome &o) {
      heard.push_back(std::string(who) + (o.ok ? " ok" : " refused"));
    };
  };
  b.daemon().start_reload(hear("first"));
  b.daemon().start_reload(hear("second"));
  b.daemon().start_reload(hear("third"));
  EXPECT_EQ(b.handle({packet_input{.bytes = packet(BLOCKED, 17)}}), std::vector{verdict::drop});

  // Runs the reload until the next outcome is heard.
  auto run_to_outcome = [&] {
    std::size_t told = heard.size();
    while (heard.size() == told) {
      ASSERT_TRUE(wait_for(b.daemon().reload()));
      b.daemon().reload().handle();
    }
  };
  // Once the reading thread has woken the loop it has read the file: what
  // the file holds from now on is the follow-up's.
  ASSERT_TRUE(wait_for(b.daemon().reload()));
  b.rewrite_rules("*filter\n-A INPUT --bogus\nCOMMIT\n");
  run_to_outcome();
  EXPECT_EQ(heard, (std::vector<std::string>{"first ok"}));
  EXPECT_TRUE(b.daemon().reload().running()) << "the follow-up reads the file again";
  run_to_outcome();
  EXPECT_EQ(heard, (std::vector<std::string>{"first ok", "second refused", "third refused"}));
  EXPECT_FALSE(b.daemon().reload().running());
  std::string log = b.log_text();
  std::size_t reloads = 0;
  for (std::size_t at = log.find("reloading the rules from"); at != std::string::npos;
       at = log.find("reloading the rules from", at + 1))
    ++reloads;
  EXPECT_EQ(reloads, 2u);
  EXPECT_EQ(b.daemon().summary().rules.size(), 4u) << "the second set stays";
  EXPECT_EQ(b.daemon().stop(), "");
}

// The daemon's own requests and the service manager's states: the answer
// to "reload" comes once it is over, ok or with the parser's message.
TEST(daemon_reload_test, a_reload_request_is_answered_and_the_manager_told) {
  std::vector<std::string> states;
  veskorind::daemon_settings settings;
  settings.tell_manager = [&states](const char *state) { states.emplace_back(state); };
  bed b(first_rules, settings);
  b.start();
  std::vector<nlohmann::json> replies;
  auto keep = [&replies](std::string reply) { replies.push_back(nlohmann::json::parse(reply)); };
  auto run_to_end = [&b] {
    while (b.daemon().reload().running()) {
      ASSERT_TRUE(wait_for(b.daemon().reload()));
      b.daemon().reload().handle();
    }
  };

  veskorind::handle_daemon_request(b.daemon().reload(), "reload", keep);
  EXPECT_TRUE(replies.empty()) << "answered when it is over";
  run_to_end();
  b.rewrite_rules("*filter\n:INPUT ACCEPT [0:0]\n:a - [0:0]\n:b - [0:0]\n-A a -j b\n-A b -j a\n"
                  "COMMIT\n");
  veskorind::handle_daemon_request(b.daemon().reload(), "reload", keep);
  run_to_end();
  veskorind::handle_daemon_request(b.daemon().reload(), "stop", keep);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], nlohmann::json::parse(R"({"type":"reload","ok":true,"message":"rules )"
                                              R"(reloaded from )" +
                                              b.rules_path() + R"(: 4 rules"})"));
  EXPECT_EQ(replies[1]["type"], "reload");
  EXPECT_EQ(replies[1]["ok"], false);
  EXPECT_THAT(replies[1]["message"].get<std::string>(),
              ::testing::HasSubstr(".txt:6: the packet filter refused the rule (error -40"));
  EXPECT_EQ(replies[2]["type"], "error");
  ASSERT_EQ(states.size(), 4u);
  for (int i : {0, 2}) {
    EXPECT_THAT(states[i], ::testing::StartsWith("RELOADING=1\nMONOTONIC_USEC="));
    EXPECT_EQ(states[i + 1], "READY=1");
  }
  EXPECT_EQ(b.daemon().summary().rules.size(), 4u);
  EXPECT_EQ(b.daemon().stop(), "");
}

// The second set and two lists of its own, which its rules make.
constexpr const char *third_rules = "*filter\n"
                                    ":INPUT DROP [0:0]\n"
                                    ":seen - [0:0]\n"
                                    "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 60\n"
                                    "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                                    "-A INPUT -m veskorin --src-id 4 -j DROP\n"
                                    "-A INPUT -p tcp -j VESKORIN --id 5 --dir dst\n"
                                    "-A INPUT -j seen\n"
                                    "-A seen -m veskorin --src-id 1 -j ACCEPT\n"
                                    "COMMIT\n";

// Every allocation of a reload fails in turn: afterwards either the old
// set or the new one is in place, whole, and stopping leaves nothing.
TEST(daemon_reload_test, a_failed_allocation_anywhere_leaves_one_whole_set_and_nothing_behind) {
  // What the new set looks like after a reload that met no failure.
  table_state fresh;
  {
    bed b(first_rules);
    b.start("add 2 10.200.0.3\nadd 3 10.0.0.7\n");
    (void)b.handle({packet_input{.bytes = packet(ten(1), 17)}});
    b.rewrite_rules(third_rules);
    ASSERT_TRUE(reload(b).ok);
    fresh = state_of(b.daemon());
    ASSERT_EQ(b.daemon().stop(), "");
  }
  for (unsigned int n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    bed b(first_rules);
    b.start("add 2 10.200.0.3\nadd 3 10.0.0.7\n");
    (void)b.handle({packet_input{.bytes = packet(ten(1), 17)}});
    table_state before = state_of(b.daemon());
    b.rewrite_rules(third_rules);
    std::uint64_t calls = kernel::calls(kernel::service::kmalloc);
    kernel::fail_nth(kernel::service::kmalloc, n);
    veskorind::reload_outcome outcome = reload(b);
    kernel::clear_faults();
    bool failed = kernel::calls(kernel::service::kmalloc) - calls >= n;
    table_state after = state_of(b.daemon());
    if (outcome.ok)
      EXPECT_EQ(after, fresh);
    else
      EXPECT_EQ(after, before);
    EXPECT_EQ(b.daemon().stop(), "");
    if (!failed) {
      EXPECT_TRUE(outcome.ok);
      EXPECT_GT(n, 1u) << "a reload allocates";
      break;
    }
  }
}

} // namespace
