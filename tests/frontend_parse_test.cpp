// The rule and control parsers: every kind of bad line with the message it
// gets, and the rule data and datagrams that good lines become.
#include "frontend/control.hpp"
#include "frontend/rules.hpp"
#include "xt/match.hpp"
#include "xt/target.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Parses the text under the name "rules", which is why the expected messages begin with "rules:"
// and a line number. The rule set itself is dropped, so callers check nothing but the diagnostics.
diagnostics rule_errors(const std::string &text) {
  std::istringstream in(text);
  diagnostics errors;
  (void)parse_rules("rules", in, errors);
  return errors;
}

// One wrong line and the message it must get, without the "rules:3: " prefix, which the test adds.
struct bad_rule {
  const char *line; // line 3 of a filter table that declares chain "mine"
  const char *message;
};

class bad_rule_line : public testing::TestWithParam<bad_rule> {};

TEST_P(bad_rule_line, is_reported_with_its_line_and_word) {
  std::string text = std::string("*filter\n:mine - [0:0]\n") + GetParam().line + "\nCOMMIT\n";
  EXPECT_EQ(rule_errors(text), diagnostics{std::string("rules:3: ") + GetParam().message});
}

INSTANTIATE_TEST_SUITE_P(
    cases, bad_rule_line,
    testing::Values(
        bad_rule{"-A INPUT --dport 22", "--dport needs -p tcp or -p udp before it"},
        bad_rule{"-A INPUT ! -p tcp --dport 22", "--dport needs -p tcp or -p udp before it"},
        bad_rule{"-A INPUT -m tcp", "-m tcp needs -p tcp before it"},
        bad_rule{"-A INPUT -p udp -m tcp", "-m tcp needs -p tcp before it"},
        bad_rule{"-A INPUT -m conntrack", "unknown match extension 'conntrack'"},
        bad_rule{"-A INPUT -p udp --dport 70000",
                 "--dport takes port numbers (0 to 65535) or ranges A:B, not '70000'"},
        bad_rule{"-A INPUT -p udp --sport ssh",
                 "--sport takes port numbers (0 to 65535) or ranges A:B, not 'ssh'"},
        bad_rule{"-A INPUT -p tcp --dport 9:1", "--dport: the range '9:1' starts above its end"},
        bad_rule{"-A INPUT -p tcp --dport 1 --destination-port 2", "--dport given twice"},
        bad_rule{"-A INPUT -p udp --syn", "--syn needs -p tcp before it"},
        bad_rule{"-A INPUT -p tcp --tcp-flags SYN,BOGUS SYN",
                 "--tcp-flags: unknown flag 'BOGUS' (flags: SYN, ACK, FIN, RST, URG, PSH, ALL, "
                 "NONE)"},
        bad_rule{"-A INPUT -p tcp --tcp-flags SYN",
                 "--tcp-flags needs two values: the flags to look at and those set"},
        bad_rule{"-A INPUT -p tcp --icmp-type 8", "--icmp-type needs -p icmp before it"},
        bad_rule{"-A INPUT -p icmp --icmp-type echo",
                 "--icmp-type takes a type's name (echo-request, ...), a number or TYPE/CODE, "
                 "not 'echo'"},
        bad_rule{"-A INPUT -p tcp --dports 80",
                 "--dports belongs to -m multiport, which does not come before it"},
        bad_rule{"-A INPUT -p icmp -m multiport --dports 80",
                 "-m multiport needs -p tcp or -p udp before it"},
        bad_rule{"-A INPUT -p tcp -m multiport -j DROP",
                 "-m multiport needs --sports, --dports or --ports"},
        bad_rule{"-A INPUT -p tcp -m multiport --sports 1 --dports 2",
                 "-m multiport takes one of --sports, --dports and --ports, not --dports too"},
        bad_rule{"-A INPUT -p tcp -m multiport --dports 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15:16",
                 "--dports takes at most 15 ports (a range counts as two), not "
                 "'1,2,3,4,5,6,7,8,9,10,11,12,13,14,15:16'"},
        bad_rule{"-A INPUT -p tcp -m multiport --dports 1,,2", "--dports: an empty port in '1,,2'"},
        bad_rule{"-A INPUT -i interface-name-16", "-i: interface name 'interface-name-16' is "
                                                  "longer than 15 characters"},
        bad_rule{"-A INPUT -o eth0", "-o cannot be used in INPUT: its packets end at this host"},
        bad_rule{"-A OUTPUT -i eth0",
                 "-i cannot be used in OUTPUT: its packets come from this host"},
        bad_rule{"-A INPUT -m veskorin --src-id x1", "bad number 'x1' for --src-id"},
        bad_rule{"-A INPUT -m veskorin --dst-id 4294967296",
                 "--dst-id '4294967296' is beyond 32 bits"},
        bad_rule{"-A INPUT -m veskorin --src-id -1", "bad number '-1' for --src-id"},
        bad_rule{"-A INPUT -m veskorin --src-id 1 --src-id 2", "--src-id given twice"},
        bad_rule{"-A INPUT --src-id 1 -m veskorin",
                 "--src-id belongs to -m veskorin, which does not come before it"},
        bad_rule{"-A INPUT -j VESKORIN --id", "--id needs a value"},
        bad_rule{"-A INPUT -j VESKORIN --id 99999999999999999999",
                 "--id '99999999999999999999' is beyond 32 bits"},
        bad_rule{"-A INPUT -j VESKORIN --timeout 5", "-j VESKORIN needs --id"},
        bad_rule{"-A INPUT -j VESKORIN --id 1 --dir up",
                 "--dir takes src, dst or a number, not 'up'"},
        bad_rule{"-A INPUT -j VESKORIN --id 1 --timeout 1.5", "bad number '1.5' for --timeout"},
        bad_rule{"-A INPUT -j VESKORIN --id 1 ! --timeout 5", "'!' cannot invert --timeout"},
        bad_rule{"-A INPUT --id 1", "--id belongs to -j VESKORIN, which does not come before it"},
        bad_rule{"-A INPUT ! -j DROP", "'!' cannot invert -j"},
        bad_rule{"-A INPUT -j DROP -j ACCEPT", "-j given twice"},
        bad_rule{"-A INPUT -j LOG", "unknown target or chain 'LOG'"},
        bad_rule{"-A INPUT -j OUTPUT", "-j OUTPUT: a rule cannot jump to a built-in chain"},
        bad_rule{"-A INPUT ! ! -s 10.0.0.1", "'!' given twice"},
        bad_rule{"-A INPUT -m veskorin --src-id 1 !", "'!' at the end of the rule inverts nothing"},
        bad_rule{"-A INPUT -s 10.0.0.300", "bad address '10.0.0.300'"},
        bad_rule{"-A INPUT -s 10.0.0.0/33", "prefix length '33' in '10.0.0.0/33' is beyond 32"},
        bad_rule{"-A INPUT -d 10.0.0.0/255.0.255.0",
                 "bad netmask '255.0.255.0' in '10.0.0.0/255.0.255.0'"},
        bad_rule{"-A INPUT -p foo", "unknown protocol 'foo'"},
        bad_rule{"-A INPUT -p 256", "protocol '256' is beyond 255"},
        bad_rule{"-A INPUT -s 10.0.0.1 -s 10.0.0.2", "-s given twice"},
        bad_rule{"-A INPUT DROP", "unexpected word 'DROP'"},
        bad_rule{"-A other -j DROP", "chain 'other' is not declared"},
        bad_rule{"-I INPUT -j DROP", "unknown line starting with '-I'"},
        bad_rule{":INPUT REJECT [0:0]",
                 "policy 'REJECT' of chain INPUT is neither ACCEPT nor DROP"},
        bad_rule{":FORWARD - [0:0]", "policy '-' of chain FORWARD is neither ACCEPT nor DROP"},
        bad_rule{":seen ACCEPT [0:0]", "user chain 'seen' takes '-' as policy, not 'ACCEPT'"},
        bad_rule{":seen - [0-0]", "bad counters '[0-0]' (expected [packets:bytes])"},
        bad_rule{":mine - [0:0]", "chain 'mine' is declared twice"},
        bad_rule{":DROP - [0:0]", "'DROP' cannot name a chain"},
        bad_rule{"*filter", "'*filter' inside a table, before its COMMIT"},
        bad_rule{"-A INPUT -j veskorin --id 1",
                 "unknown target 'veskorin' (the target is VESKORIN)"},
        bad_rule{"-A INPUT -j Veskorin", "unknown target 'Veskorin' (the target is VESKORIN)"},
        bad_rule{":seen - [1:2:3]", "bad counters '[1:2:3]' (expected [packets:bytes])"},
        bad_rule{":seen - [18446744073709551616:0]",
                 "counter out of range in '[18446744073709551616:0]' (at most 64 bits)"}));

// Words no regular expression or recursion may see: each line is read in
// time and stack that do not grow with its length.
TEST(rule_file_test, reads_hostile_words_as_bad_words) {
  // With the bracket before the digits and ":0]" after them, the word has 1 + 30000 + 3 = 30004
  // characters. The message shows only its beginning and that length.
  std::string digits(30000, '1');
  // The length must be given, because a string built from the bare literal would end at the NUL.
  // It is 20 characters up to the address, the NUL, and 12 more for "junk -j DROP". Keep it in
  // step when the text changes.
  std::string nul_address("-A INPUT -s 10.0.0.1\0junk -j DROP", 33);
  EXPECT_EQ(rule_errors("*filter\n:INPUT ACCEPT [" + digits + ":0]\n" + nul_address + "\nCOMMIT\n"),
            (diagnostics{"rules:2: counter out of range in '[11111111111111111111111... (30004 "
                         "characters)' (at most 64 bits)",
                         "rules:3: bad address '10.0.0.1\\0junk'"}));
  // The marks have no space between them, so they form one word of 100,000 characters. Only the
  // number of diagnostics is checked, which also shows that the COMMIT after the bad line still
  // closes the table.
  EXPECT_EQ(rule_errors("*filter\n" + std::string(100000, '!') + "\nCOMMIT\n").size(), 1u);
}

// The kept text of a rule ends before the comment and the spaces in front of it. A bare "#" after
// COMMIT is a comment too, so the table still counts as closed.
TEST(rule_file_test, takes_a_comment_after_a_rule) {
  std::istringstream in("*filter\n:INPUT ACCEPT [0:0] # the policy\n"
                        "-A INPUT -p udp -j VESKORIN --id 1   # learn every sender\nCOMMIT #\n");
  diagnostics errors;
  rule_set rules = parse_rules("rules", in, errors);
  EXPECT_EQ(errors, diagnostics{});
  ASSERT_EQ(rules.rules.size(), 1u);
  EXPECT_EQ(rules.rules[0].text, "-A INPUT -p udp -j VESKORIN --id 1");
}

TEST(rule_file_test, reports_every_bad_line_and_the_structure) {
  EXPECT_EQ(rule_errors("-A INPUT -j DROP\n*filter\n-A INPUT -x\n\n# fine\n-A INPUT -j DROP -y\n"),
            (diagnostics{"rules:1: '-A' stands outside a table (begin one with *filter)",
                         "rules:3: unknown option '-x'", "rules:6: unknown option '-y'",
                         "rules:2: the filter table begun here has no COMMIT"}));
  // A filter table given twice is told once, at its second head. The rule and the COMMIT inside it
  // bring no further messages.
  EXPECT_EQ(
      rule_errors("*filter\nCOMMIT\nCOMMIT\n*filter\n-A INPUT -j DROP\nCOMMIT\n"),
      (diagnostics{"rules:3: COMMIT outside a table", "rules:4: the filter table is given twice"}));
  // The lines of an unknown table are passed over up to its COMMIT. Otherwise its chain and target
  // would add messages of their own to the one that matters. The filter table after it is still
  // read.
  EXPECT_EQ(rule_errors("*nat\n:POSTROUTING ACCEPT [0:0]\n-A POSTROUTING -j MASQUERADE\nCOMMIT\n"
                        "*filter\nCOMMIT\n"),
            diagnostics{"rules:1: unknown table 'nat': only the filter table is replayed"});
}

// Takes the struct's bytes as they lie in memory, so a comparison with rule data checks the size,
// the offsets and the byte order of the fields as well as their values.
template <typename Info> std::vector<std::uint8_t> bytes_of(const Info &info) {
  std::vector<std::uint8_t> bytes(sizeof(Info));
  std::memcpy(bytes.data(), &info, sizeof(Info));
  return bytes;
}

TEST(rule_file_test, builds_the_rule_data_as_a_user_space_rule_tool_does) {
  std::istringstream in("# a comment\n"
                        "*filter\n"
                        ":INPUT DROP [12:3456]\n"
                        "-A INPUT ! -s 10.1.2.3/16 -d 192.0.2.1 ! -p udp -m veskorin ! --src-id 7 "
                        "--dst-id 4294967295 -j VESKORIN --id 9 --dir 7 --timeout 60\n"
                        "-A INPUT -m veskorin ! --dst-id 0 -m veskorin --src-id 3 -j later\n"
                        "-A INPUT -p icmp -j VESKORIN --dir dst --id 0\n"
                        ":later - [0:0]\n"
                        "-A later -j RETURN\n"
                        "COMMIT\n");
  diagnostics errors;
  rule_set rules = parse_rules("rules", in, errors);
  ASSERT_EQ(errors, diagnostics{});

  ASSERT_EQ(rules.chains.size(), 2u);
  EXPECT_EQ(rules.chains[0].policy, "DROP");
  EXPECT_EQ(rules.chains[1].name, "later");
  ASSERT_EQ(rules.rules.size(), 4u);

  const kernel::rule_spec &full = rules.rules[0].request;
  EXPECT_EQ(rules.rules[0].line, 4u);
  EXPECT_EQ(full.ip.src, 0x0a010000u);
  EXPECT_EQ(full.ip.src_mask, 0xffff0000u);
  EXPECT_TRUE(full.ip.invert_src);
  EXPECT_EQ(full.ip.dst, 0xc0000201u);
  EXPECT_EQ(full.ip.dst_mask, 0xffffffffu);
  EXPECT_FALSE(full.ip.invert_dst);
  EXPECT_EQ(full.ip.protocol, 17);
  EXPECT_TRUE(full.ip.invert_protocol);
  ASSERT_EQ(full.matches.size(), 1u);
  EXPECT_EQ(full.matches[0].name, "veskorin");
  EXPECT_EQ(full.matches[0].data,
            bytes_of(veskorin_match_info{
                .src_id = 7, .dst_id = 0xffffffff, .flags = VESKORIN_INV_SRC, .src = 0, .dst = 0}));
  ASSERT_TRUE(full.target);
  EXPECT_EQ(full.target->name, "VESKORIN");
  EXPECT_EQ(full.target->data,
            bytes_of(veskorin_target_info{.id = 9, .dir = 7, .timeout = 60, .list = 0}));
  EXPECT_EQ(full.verdict, "");

  const kernel::rule_spec &two = rules.rules[1].request;
  ASSERT_EQ(two.matches.size(), 2u);
  EXPECT_EQ(two.matches[0].data,
            bytes_of(veskorin_match_info{
                .src_id = 0, .dst_id = 0, .flags = VESKORIN_INV_DST, .src = 0, .dst = 0}));
  EXPECT_EQ(two.matches[1].data, bytes_of(veskorin_match_info{
                                     .src_id = 3, .dst_id = 0, .flags = 0, .src = 0, .dst = 0}));
  EXPECT_FALSE(two.target);
  EXPECT_EQ(two.verdict, "later");

  EXPECT_EQ(rules.rules[2].request.ip.protocol, 1);
  EXPECT_EQ(rules.rules[2].request.target->data,
            bytes_of(veskorin_target_info{.id = 0, .dir = 1, .timeout = 0, .list = 0}));
  EXPECT_EQ(rules.rules[3].chain, "later");
  EXPECT_EQ(rules.rules[3].text, "-A later -j RETURN");
}

diagnostics control_errors(const std::string &line, control_times times = control_times::allowed) {
  std::istringstream in("# list 7\n" + line + "\n");
  diagnostics errors;
  (void)parse_control("control", in, times, errors);
  return errors;
}

struct bad_control {
  const char *line; // line 2
  const char *message;
  // Whether "@" times are accepted is the caller's choice. Only the case that expects a refusal
  // sets this.
  control_times times = control_times::allowed;
};

class bad_control_line : public testing::TestWithParam<bad_control> {};

TEST_P(bad_control_line, is_reported_with_its_line_and_word) {
  EXPECT_EQ(control_errors(GetParam().line, GetParam().times),
            diagnostics{std::string("control:2: ") + GetParam().message});
}

// The limit of 315360000 s is itself allowed, as the next test shows, so 315360000.01, one tick
// later, is the nearest time that must fail. A range that ends in "-" has an empty high end and is
// an error, not a single address.
INSTANTIATE_TEST_SUITE_P(
    cases, bad_control_line,
    testing::Values(
        bad_control{"put 7 10.0.0.1", "unknown operation 'put' (add or del)"},
        bad_control{"add", "'add' needs a list id"}, bad_control{"del 7", "'del 7' needs a range"},
        bad_control{"@5", "missing operation (add or del)"},
        bad_control{"add seven 10.0.0.1", "bad number 'seven' for the list id"},
        bad_control{"add 4294967296 10.0.0.1", "the list id '4294967296' is beyond 32 bits"},
        bad_control{"add 7 10.0.0", "bad address '10.0.0'"},
        bad_control{"add 7 10.0.0.9-10.0.0.1", "range '10.0.0.9-10.0.0.1' runs backwards"},
        bad_control{"add 7 10.0.0.1-", "bad address ''"},
        bad_control{"add 7 10.0.0.0/40", "prefix length '40' in '10.0.0.0/40' is beyond 32"},
        bad_control{"add 7 10.0.0.1 10.0.0.2", "unexpected word '10.0.0.2'"},
        bad_control{"@soon add 7 10.0.0.1", "bad time 'soon' (seconds since the first packet)"},
        bad_control{"@-1 add 7 10.0.0.1", "time '-1' lies before the first packet"},
        bad_control{"@5 add 7 10.0.0.1", "a time such as '@5' has no place here",
                    control_times::refused},
        bad_control{"@1000000000000 add 1 10.0.0.1",
                    "time '1000000000000' lies beyond the longest replay (315360000 s)"},
        bad_control{"@315360000.01 add 1 10.0.0.1",
                    "time '315360000.01' lies beyond the longest replay (315360000 s)"},
        bad_control{"@1e3 add 1 10.0.0.1", "bad time '1e3' (seconds since the first packet)"},
        bad_control{"@. add 1 10.0.0.1", "bad time '.' (seconds since the first packet)"},
        bad_control{"add 7 10.0.0.1 expiry 5", "unexpected word 'expiry'"}));

// A time becomes the tick it falls in, as a packet's timestamp does.
TEST(control_file_test, a_time_falls_in_the_tick_that_holds_it) {
  struct timed {
    const char *word;
    std::uint64_t tick;
  };
  // There are 100 ticks in a second, and a part of a tick is cut off, never rounded: 2.0099999 s
  // is 200.99999 ticks and falls in tick 200. 0.29 guards against binary fractions, where 0.29 *
  // 100 comes out just below 29 and would be cut to 28. The last tick, 31536000000, needs more
  // than 32 bits.
  for (timed t : {timed{"0", 0}, timed{"-0.0", 0}, timed{"0.29", 29}, timed{"2.009", 200},
                  timed{"2.0099999", 200}, timed{".5", 50}, timed{"7.", 700}, timed{"0003.10", 310},
                  timed{"315360000", 31536000000}}) {
    SCOPED_TRACE(t.word);
    std::istringstream in(std::string("@") + t.word + " add 1 10.0.0.1\n");
    diagnostics errors;
    std::vector<control_line> lines = parse_control("control", in, control_times::allowed, errors);
    EXPECT_EQ(errors, diagnostics{});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at, t.tick);
  }
  // The 20 characters are 14 up to the address, the NUL, "junk" and the line's end. The length
  // keeps the NUL in the text, and the message must show it as \0.
  std::istringstream nul(std::string("add 1 10.0.0.1\0junk\n", 20));
  diagnostics errors;
  (void)parse_control("control", nul, control_times::allowed, errors);
  EXPECT_EQ(errors, diagnostics{"control:1: bad address '10.0.0.1\\0junk'"});
}

TEST(control_file_test, groups_lines_of_one_time_into_one_datagram_in_time_order) {
  std::istringstream in("@2 add 1 10.0.0.2\n"
                        "ADD 7 10.1.2.3/24   # host bits are dropped\n"
                        "@1.5 del 7 10.9.9.9\n"
                        "\n"
                        "@2 add 1 10.0.0.0-10.0.0.15\n"
                        "del 0 255.255.255.255\n");
  diagnostics errors;
  // Grouping works on the parsed lines, so the errors checked below come from the parser alone.
  std::vector<control_datagram> datagrams =
      group_by_time(parse_control("control", in, control_times::allowed, errors));
  ASSERT_EQ(errors, diagnostics{});
  ASSERT_EQ(datagrams.size(), 3u);

  EXPECT_FALSE(datagrams[0].at);
  EXPECT_EQ(
      datagrams[0].records,
      (std::vector<record>{
          {.op = VESKORIN_OP_ADD, .id = 7, .low = 0x0a010200, .high = 0x0a0102ff, .expiry = 0},
          {.op = VESKORIN_OP_DEL, .id = 0, .low = 0xffffffff, .high = 0xffffffff, .expiry = 0}}));
  // 1.5 s is tick 150, so this line goes ahead of the one for 2 s that stands first in the file.
  EXPECT_EQ(datagrams[1].at, 150u);
  EXPECT_EQ(
      datagrams[1].records,
      (std::vector<record>{
          {.op = VESKORIN_OP_DEL, .id = 7, .low = 0x0a090909, .high = 0x0a090909, .expiry = 0}}));
  EXPECT_EQ(datagrams[2].at, 200u);
  EXPECT_EQ(
      datagrams[2].records,
      (std::vector<record>{
          {.op = VESKORIN_OP_ADD, .id = 1, .low = 0x0a000002, .high = 0x0a000002, .expiry = 0},
          {.op = VESKORIN_OP_ADD, .id = 1, .low = 0x0a000000, .high = 0x0a00000f, .expiry = 0}}));
}

} // namespace
