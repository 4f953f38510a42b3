// The messages between veskorind and its peers, as both sides compile
// them: the reply to each control datagram, the lines of the status
// answer and the records of the events socket, each with the one writer
// and the one reader of its JSON.
//
// A control reply, one JSON object per datagram:
//   {"type":"control","records":N,"log":[...],"log_not_told":N,"carried_out":N,"refused":N,
//    "ignored":N,"added":N,"deleted":N,"already_present":N,"made_static":N,
//    "refusals":[{"index":I,"op":"del","list":ID,"low":"A","high":"B",
//                 "reason":"..."}, ...],"refusals_left_out":N}
// or {"type":"error","message":"..."} when the daemon refused the whole
// datagram (or request).
//
// A record, as the events socket's peers, `veskorin records` and the JSON
// Lines report write it:
//   {"op":"add"|"del"|N,"list":ID,"low":"A","high":"B","expiry":N}
// An event, as the bridge publishes each record it heard:
//   {"router":R,"time":"ISO 8601 UTC, milliseconds",<the record's keys>}
#pragma once

#include "frontend/list_snapshot.hpp"
#include "frontend/records.hpp"
#include "frontend/runtime_sockets.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using wire_json = nlohmann::ordered_json;

// The records one control datagram holds at most.
inline constexpr std::size_t records_per_datagram = largest_control_datagram / record_size;

// Why the module refused a record.
inline constexpr std::string_view refusal_not_held =
    "the list holds no entry of exactly this range";
inline constexpr std::string_view refusal_no_memory =
    "the module had no memory for the entry or its list";

void to_json(wire_json &json, const record &r);
void from_json(const wire_json &json, record &r);

// The same object as wire_json(r).dump() writes it, put straight into
// `out` (a buffer with put(text), put_unsigned(n) and put_address(a)) with
// nothing allocated.
template <class buffer> void put_record_json(buffer &out, const record &r) {
  if (r.op == VESKORIN_OP_ADD) {
    out.put(R"({"op":"add")");
  } else if (r.op == VESKORIN_OP_DEL) {
    out.put(R"({"op":"del")");
  } else {
    out.put(R"({"op":)");
    out.put_unsigned(r.op);
  }
  out.put(R"(,"list":)");
  out.put_unsigned(r.id);
  out.put(R"(,"low":")");
  out.put_address(r.low);
  out.put(R"(","high":")");
  out.put_address(r.high);
  out.put(R"(","expiry":)");
  out.put_unsigned(r.expiry);
  out.put('}');
}

// An entry of a list, as the status answer and the replay report write it:
//   {"low":"A","high":"B","dynamic":D,"ticks_left":N|null,"seconds_left":S|null}
// (seconds_left is ticks_left in seconds; null outside the expiry queue).
void to_json(wire_json &json, const entry_snapshot &entry);
void from_json(const wire_json &json, entry_snapshot &entry);

// A list line of the status answer, with its entries:
//   {"type":"list","list":ID,"count":N,"entries":[ENTRY,...]}
// Read from a line of counts alone ("entries": false), it holds none.
void to_json(wire_json &json, const list_snapshot &list);
void from_json(const wire_json &json, list_snapshot &list);

// The daemon line of the status answer:
//   {"type":"daemon","tick":N,"seconds":S,"rules":PATH,"chain":C,"pid":P,"jiffies":J}
// `tick` counts the daemon's ticks since it started; `jiffies` is its
// kernel's tick counter (none from a daemon that does not tell it).
struct status_daemon {
  std::uint64_t tick = 0;
  std::string rules;
  std::string chain;
  long pid = 0;
  std::optional<u32> jiffies;
};

void to_json(wire_json &json, const status_daemon &daemon);
void from_json(const wire_json &json, status_daemon &daemon);

// The status answer's counters of the queue's socket, of the rules'
// reloads, of the notifications the module broadcast, and of one member
// of the notification group:
//   {"type":"queue_socket","enobufs":N}
//   {"type":"reloads","ok":N,"failed":N}
//   {"type":"notifications","datagrams":N,"add_records":N,"del_records":N}
//   {"type":"listener","pid":P,"uid":U,"queued":N,"dropped":N}
struct status_queue_socket {
  std::uint64_t enobufs = 0; // overruns
};
struct status_reloads {
  std::uint64_t ok = 0, failed = 0;
};
struct status_notifications {
  std::uint64_t datagrams = 0, add_records = 0, del_records = 0;
};
struct status_listener {
  long pid = 0;
  std::uint32_t uid = 0;
  std::uint64_t queued = 0, dropped = 0;
};

void to_json(wire_json &json, const status_queue_socket &line);
void from_json(const wire_json &json, status_queue_socket &line);
void to_json(wire_json &json, const status_reloads &line);
void from_json(const wire_json &json, status_reloads &line);
void to_json(wire_json &json, const status_notifications &line);
void from_json(const wire_json &json, status_notifications &line);
void to_json(wire_json &json, const status_listener &line);
void from_json(const wire_json &json, status_listener &line);

// A rule of the rule set with what reached it, as the status answer and
// the replay report write it:
//   {"type":"rule","file":PATH,"line":N,"chain":C,"rule":TEXT,"packets":N,"bytes":N}
// The status answer adds "lists":[ID...], the lists the rule names.
struct status_rule {
  std::string file;
  unsigned line = 0;
  std::string chain;
  std::string rule;
  std::uint64_t packets = 0, bytes = 0;
};

// A built-in chain's policy and what reached the chain's end:
//   {"type":"policy","chain":C,"policy":P,"packets":N,"bytes":N}
struct status_policy {
  std::string chain;
  std::string policy;
  std::uint64_t packets = 0, bytes = 0;
};

void to_json(wire_json &json, const status_rule &rule);
void from_json(const wire_json &json, status_rule &rule);
void to_json(wire_json &json, const status_policy &policy);
void from_json(const wire_json &json, status_policy &policy);

// The answer to an address test: what the module's containment search
// found of `address` in `list`, as the match would.
//   {"type":"test","list":ID,"address":"A.B.C.D","list_exists":B,"found":B,
//    "entry":ENTRY|null}
struct address_test_answer {
  u32 list = 0;
  u32 address = 0;
  bool list_exists = false;
  std::optional<entry_snapshot> entry; // the entry that holds it
};

void to_json(wire_json &json, const address_test_answer &answer);
void from_json(const wire_json &json, address_test_answer &answer);

// A record the daemon's events socket told, as a router's bridge
// publishes it.
struct event_record {
  std::string router;
  std::string time; // when the bridge heard it
  record heard;
};

void to_json(wire_json &json, const event_record &event);
void from_json(const wire_json &json, event_record &event);

// A record the module refused, as the reply to its datagram lists it.
struct control_refusal {
  std::size_t index = 0; // counts the datagram's records from 0
  record refused;        // its op, list and range (expiry 0)
  std::string reason;
};

// What the module did with one control datagram.
struct control_reply {
  std::uint64_t records = 0;    // the datagram held
  std::vector<std::string> log; // the module's log lines it produced
  std::uint64_t log_not_told = 0;
  std::uint64_t carried_out = 0; // added, deleted, already present or made static
  std::uint64_t refused = 0;
  std::uint64_t ignored = 0; // records of another operation
  std::uint64_t added = 0, deleted = 0, already_present = 0, made_static = 0;
  std::vector<control_refusal> refusals; // the first of them
  std::uint64_t refusals_left_out = 0;
};

// What the daemon did with the request "reload".
struct reload_reply {
  bool ok = false;
  std::string message;
};

// A control socket's answer: a control reply, a reload's, or the daemon's
// refusal of the whole datagram or request with its message.
struct control_answer {
  std::optional<control_reply> reply;
  std::optional<reload_reply> reload;
  std::optional<std::string> error;
};

// The answers as the daemon sends them: one JSON object, no newline.
[[nodiscard]] std::string control_reply_text(const control_reply &reply);
[[nodiscard]] std::string reload_reply_text(const reload_reply &reply);
[[nodiscard]] std::string error_reply_text(std::string_view message);
// A datagram of the control socket as read; neither member set when it is
// none of those (malformed, or another type).
[[nodiscard]] control_answer read_control_answer(std::string_view datagram);

void to_json(wire_json &json, const control_refusal &refusal);
void from_json(const wire_json &json, control_refusal &refusal);
void to_json(wire_json &json, const control_reply &reply);
void from_json(const wire_json &json, control_reply &reply);

// What a queue filtered and what its socket counted, as the status
// answer's lines of each queue and of their sums hold them.
struct queue_totals {
  std::uint64_t packets = 0, accepted = 0, dropped = 0, not_ipv4 = 0, malformed = 0;
  std::uint64_t verdict_messages = 0;
  std::uint64_t unfiltered = 0, found_full = 0, full_checks = 0, kernel_dropped = 0;
};

// A queue of the daemon, and with several the sums of them all:
//   {"type":"queue","queue":N,"packets":N,"accepted":N,"dropped":N,"not_ipv4":N,
//    "malformed":N,"verdict_messages":N,"last_packet_age":S|null,"unfiltered":N,
//    "found_full":N,"full_checks":N,"kernel_dropped":N}
//   {"type":"queues","queues":N,<the same counts, no queue and no age>}
// Counts missing from a line read as 0.
struct status_queue {
  unsigned queue = 0;
  queue_totals counts;
  std::optional<double> last_packet_age; // seconds; none before the first packet
};
struct status_queues {
  std::size_t queues = 0;
  queue_totals counts;
};

// The queue rules' packets beside the verdicts, or why they are unknown:
//   {"type":"queue_rule","found":true,"rules":N,"packets":N,"verdicts":N,
//    "passed_full_queue":N}
//   {"type":"queue_rule","found":false,"problem":"..."}
struct status_queue_rule {
  bool found = false;
  std::string problem; // when not found
  std::uint64_t rules = 0, packets = 0, verdicts = 0, passed_full_queue = 0;
};

// How late the daemon's timer ran, in ticks, with the cumulative counts
// of samples at most each bound late:
//   {"type":"timer_lag","samples":N,"p50":N,"p99":N,"max":N,"sum":N,
//    "at_most":{"0":N,"1":N,...}}
struct status_timer_lag {
  std::uint64_t samples = 0, p50 = 0, p99 = 0, max = 0, sum = 0;
  // (bound, samples at most that late), in the order of the bounds
  std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> at_most;
};

// Where the fast path asked for runs, or why it does not:
//   {"type":"fast_path","on":B,"interfaces":[NAME,...],"mark":N,"off_reason":"..."|null}
struct status_fast_path {
  bool on = false;
  std::vector<std::string> interfaces;
  std::uint32_t mark = 0;
  std::string off_reason; // null on the wire when ""
};

// The counters of the daemon's control, events and status sockets:
//   {"type":"sockets","control_datagrams":N,"control_requests":N,"control_cut":N,
//    "control_unprivileged":N,"control_records":N,"control_carried_out":N,
//    "control_refused":N,"events_refused":N,"listeners_timed_out":N,
//    "listener_datagrams_dropped":N,"status_requests":N,"status_timed_out":N,
//    "status_bad_requests":N}
// listener_datagrams_dropped: the notification datagrams every listener
// since the start lost for a full queue, those gone included.
struct status_sockets {
  std::uint64_t control_datagrams = 0, control_requests = 0, control_cut = 0;
  std::uint64_t control_unprivileged = 0, control_records = 0, control_carried_out = 0;
  std::uint64_t control_refused = 0, events_refused = 0, listeners_timed_out = 0;
  std::uint64_t listener_datagrams_dropped = 0;
  std::uint64_t status_requests = 0, status_timed_out = 0, status_bad_requests = 0;
};

void to_json(wire_json &json, const status_queue &line);
void from_json(const wire_json &json, status_queue &line);
void to_json(wire_json &json, const status_queues &line);
void from_json(const wire_json &json, status_queues &line);
void to_json(wire_json &json, const status_queue_rule &line);
void from_json(const wire_json &json, status_queue_rule &line);
void to_json(wire_json &json, const status_timer_lag &line);
void from_json(const wire_json &json, status_timer_lag &line);
void to_json(wire_json &json, const status_fast_path &line);
void from_json(const wire_json &json, status_fast_path &line);
void to_json(wire_json &json, const status_sockets &line);
void from_json(const wire_json &json, status_sockets &line);
