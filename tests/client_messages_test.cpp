// The messages between the daemon and its peers: what one side writes the
// other reads back as it was, and the report's record writer, which puts
// its text straight into a buffer, writes what the JSON library writes.
#include "client/messages.hpp"
#include "client/time_text.hpp"
#include "report/report_buffer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace {

const record records[] = {
    {.op = VESKORIN_OP_ADD, .id = 7, .low = 0x0a000100, .high = 0x0a0001ff, .expiry = 30},
    {.op = VESKORIN_OP_DEL, .id = 0, .low = 0, .high = 0xffffffff, .expiry = 0},
    {.op = 9, .id = 4294967295u, .low = 1, .high = 1, .expiry = 4294967295u},
};

bool same(const record &a, const record &b) {
  return a.op == b.op && a.id == b.id && a.low == b.low && a.high == b.high && a.expiry == b.expiry;
}

TEST(client_messages, a_record_is_written_once_and_read_back) {
  for (const record &r : records) {
    std::ostringstream text;
    {
      report_buffer out(text);
      put_record_json(out, r);
    }
    std::string dumped = wire_json(r).dump();
    EXPECT_EQ(text.str(), dumped);
    EXPECT_TRUE(same(wire_json::parse(dumped).get<record>(), r)) << dumped;
    event_record event{.router = "r-1", .time = "2027-01-03T04:05:06.789Z", .heard = r};
    std::string published = wire_json(event).dump();
    EXPECT_EQ(published,
              R"({"router":"r-1","time":"2027-01-03T04:05:06.789Z",)" + dumped.substr(1));
    event_record read = wire_json::parse(published).get<event_record>();
    EXPECT_EQ(read.router, "r-1");
    EXPECT_TRUE(same(read.heard, r));
  }
}

TEST(client_messages, a_list_line_is_read_back_with_its_entries) {
  list_snapshot list{.id = 3,
                     .count = 2,
                     .entries = {{.low = 1, .high = 2, .dynamic = false, .ticks_left = {}},
                                 {.low = 5, .high = 5, .dynamic = true, .ticks_left = -150}}};
  std::string text = wire_json(list).dump();
  EXPECT_EQ(text, R"({"type":"list","list":3,"count":2,"entries":[)"
                  R"({"low":"0.0.0.1","high":"0.0.0.2","dynamic":false,"ticks_left":null,)"
                  R"("seconds_left":null},{"low":"0.0.0.5","high":"0.0.0.5","dynamic":true,)"
                  R"("ticks_left":-150,"seconds_left":-1.5}]})");
  list_snapshot read = wire_json::parse(text).get<list_snapshot>();
  EXPECT_EQ(wire_json(read).dump(), text);
  // A line of counts alone holds no entries.
  EXPECT_TRUE(wire_json::parse(R"({"type":"list","list":3,"count":2,"static":1,"dynamic":1})")
                  .get<list_snapshot>()
                  .entries.empty());
}

TEST(client_messages, the_daemon_line_and_a_test_answer_are_read_back) {
  for (std::optional<u32> jiffies : {std::optional<u32>(4294967295u), std::optional<u32>()}) {
    status_daemon daemon{
        .tick = 250, .rules = "rules.txt", .chain = "INPUT", .pid = 42, .jiffies = jiffies};
    std::string text = wire_json(daemon).dump();
    EXPECT_TRUE(text.starts_with(R"({"type":"daemon","tick":250,"seconds":2.5,"rules":"rules.txt",)"
                                 R"("chain":"INPUT","pid":42)"))
        << text;
    EXPECT_EQ(wire_json(wire_json::parse(text).get<status_daemon>()).dump(), text);
  }
  address_test_answer found{
      .list = 2,
      .address = 0x0a000001,
      .list_exists = true,
      .entry =
          entry_snapshot{.low = 0x0a000000, .high = 0x0a0000ff, .dynamic = true, .ticks_left = 7}};
  address_test_answer missing{.list = 9, .address = 1, .list_exists = false, .entry = {}};
  for (const address_test_answer &answer : {found, missing}) {
    std::string text = wire_json(answer).dump();
    EXPECT_EQ(wire_json(wire_json::parse(text).get<address_test_answer>()).dump(), text);
  }
  EXPECT_EQ(wire_json(missing).dump(), R"({"type":"test","list":9,"address":"0.0.0.1",)"
                                       R"("list_exists":false,"found":false,"entry":null})");
}

template <class line> std::string read_and_written(const std::string &text) {
  return wire_json(wire_json::parse(text).get<line>()).dump();
}

// The counters' lines of the status answer, in the order of keys that
// status --format json, the text view and the metrics have always seen.
TEST(client_messages, the_counters_lines_are_read_back_as_written) {
  struct {
    std::string text;
    std::string (*round_trip)(const std::string &);
  } const cases[] = {
      {.text = R"({"type":"queue","queue":3,"packets":10,"accepted":7,"dropped":3,"not_ipv4":1,)"
               R"("malformed":2,"verdict_messages":4,"last_packet_age":1.5,"unfiltered":5,)"
               R"("found_full":6,"full_checks":8,"kernel_dropped":9})",
       .round_trip = read_and_written<status_queue>},
      {.text = R"({"type":"queue","queue":0,"packets":0,"accepted":0,"dropped":0,"not_ipv4":0,)"
               R"("malformed":0,"verdict_messages":0,"last_packet_age":null,"unfiltered":0,)"
               R"("found_full":0,"full_checks":0,"kernel_dropped":0})",
       .round_trip = read_and_written<status_queue>},
      {.text = R"({"type":"queues","queues":2,"packets":18446744073709551615,"accepted":1,)"
               R"("dropped":2,"not_ipv4":3,"malformed":4,"verdict_messages":5,"unfiltered":6,)"
               R"("found_full":7,"full_checks":8,"kernel_dropped":9})",
       .round_trip = read_and_written<status_queues>},
      {.text = R"({"type":"queue_rule","found":true,"rules":2,"packets":100,"verdicts":90,)"
               R"("passed_full_queue":10})",
       .round_trip = read_and_written<status_queue_rule>},
      {.text = R"({"type":"queue_rule","found":false,"problem":"no rule sends to queue 0"})",
       .round_trip = read_and_written<status_queue_rule>},
      {.text = R"({"type":"timer_lag","samples":40,"p50":0,"p99":2,"max":7,"sum":30,)"
               R"("at_most":{"0":20,"1":30,"2":39,"5":39,"10":40,"25":40,"50":40,"100":40}})",
       .round_trip = read_and_written<status_timer_lag>},
      {.text = R"({"type":"fast_path","on":true,"interfaces":["eth0","eth1"],"mark":256,)"
               R"("off_reason":null})",
       .round_trip = read_and_written<status_fast_path>},
      {.text = R"({"type":"fast_path","on":false,"interfaces":["eth0"],"mark":0,)"
               R"("off_reason":"the kernel refused the program"})",
       .round_trip = read_and_written<status_fast_path>},
      {.text = R"({"type":"sockets","control_datagrams":1,"control_requests":2,"control_cut":3,)"
               R"("control_unprivileged":4,"control_records":5,"control_carried_out":6,)"
               R"("control_refused":7,"events_refused":8,"listeners_timed_out":9,)"
               R"("listener_datagrams_dropped":13,)"
               R"("status_requests":10,"status_timed_out":11,"status_bad_requests":12})",
       .round_trip = read_and_written<status_sockets>},
  };
  for (const auto &line : cases)
    EXPECT_EQ(line.round_trip(line.text), line.text);
  // A line without its counts (from a daemon that did not tell them)
  // reads as zeros.
  status_queue bare = wire_json::parse(R"({"type":"queue","queue":1})").get<status_queue>();
  EXPECT_EQ(bare.counts.packets, 0u);
  EXPECT_FALSE(bare.last_packet_age);
  EXPECT_FALSE(wire_json::parse(R"({"type":"timer_lag"})").get<status_timer_lag>().at_most);
}

TEST(client_messages, control_answers_are_read_as_the_daemon_wrote_them) {
  control_reply reply{.records = 3,
                      .log = {"veskorin: lookup_exact failed"},
                      .log_not_told = 2,
                      .carried_out = 1,
                      .refused = 1,
                      .ignored = 1,
                      .added = 1,
                      .refusals = {control_refusal{.index = 1,
                                                   .refused = records[1],
                                                   .reason = std::string(refusal_not_held)}},
                      .refusals_left_out = 0};
  std::string text = control_reply_text(reply);
  EXPECT_EQ(text, R"({"type":"control","records":3,"log":["veskorin: lookup_exact failed"],)"
                  R"("log_not_told":2,"carried_out":1,"refused":1,"ignored":1,"added":1,)"
                  R"("deleted":0,"already_present":0,"made_static":0,"refusals":[{"index":1,)"
                  R"("op":"del","list":0,"low":"0.0.0.0","high":"255.255.255.255","reason":)"
                  R"("the list holds no entry of exactly this range"}],"refusals_left_out":0})");
  control_answer answer = read_control_answer(text);
  ASSERT_TRUE(answer.reply);
  EXPECT_EQ(control_reply_text(*answer.reply), text);

  struct other {
    std::string text;
    bool error, reload;
  };
  const other others[] = {
      {.text = error_reply_text("no"), .error = true, .reload = false},
      {.text = reload_reply_text({.ok = true, .message = "2 rules"}),
       .error = false,
       .reload = true},
      {.text = "not json", .error = false, .reload = false},
      {.text = R"({"type":"control","records":"three"})", .error = false, .reload = false},
      {.text = R"({"type":"error"})", .error = false, .reload = false},
  };
  for (const other &o : others) {
    control_answer read = read_control_answer(o.text);
    EXPECT_EQ(read.error.has_value(), o.error) << o.text;
    EXPECT_EQ(read.reload.has_value(), o.reload) << o.text;
    EXPECT_FALSE(read.reply) << o.text;
  }
}

TEST(client_messages, times_in_utc) {
  using namespace std::chrono;
  EXPECT_EQ(utc_millis(system_clock::time_point{} + seconds{1'799'993'106} + milliseconds{789} +
                       microseconds{999}),
            "2027-01-15T06:05:06.789Z");
  utc_instant before = utc_instant_of(-1);
  EXPECT_EQ(before.second.time_since_epoch().count(), -1);
  EXPECT_EQ(before.nanoseconds, 999'999'999);
}

} // namespace
