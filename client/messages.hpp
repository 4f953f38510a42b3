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
#include <vector>

using wire_json = nlohmann::ordered_json;

// The records one control datagram holds at most.
inline constexpr std::size_t records_per_datagram = largest_control_datagram / record_size;

// Why the module refused a record.
inline constexpr std::string_view refusal_not_held =
    "the list holds no entry of exactly this range";
inline constexpr std::string_view refusal_no_memory =
    "the module had no memory for the entry or its list";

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
