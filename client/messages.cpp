#include "client/messages.hpp"

#include "frontend/address.hpp"

namespace {

std::string datagram_of(const wire_json &object) {
  return object.dump(-1, ' ', false, wire_json::error_handler_t::replace);
}

u32 op_of(const std::string &name) {
  if (name == "add")
    return VESKORIN_OP_ADD;
  if (name == "del")
    return VESKORIN_OP_DEL;
  throw std::invalid_argument("an op is \"add\" or \"del\"");
}

} // namespace

void to_json(wire_json &json, const control_refusal &refusal) {
  const record &r = refusal.refused;
  json = wire_json{{"index", refusal.index},
                   {"op", op_name(r.op)},
                   {"list", r.id},
                   {"low", format_address(r.low)},
                   {"high", format_address(r.high)},
                   {"reason", refusal.reason}};
}

void from_json(const wire_json &json, control_refusal &refusal) {
  refusal.index = json.at("index").get<std::size_t>();
  refusal.refused = record{.op = op_of(json.at("op").get<std::string>()),
                           .id = json.at("list").get<u32>(),
                           .low = parse_address(json.at("low").get<std::string>()),
                           .high = parse_address(json.at("high").get<std::string>()),
                           .expiry = 0};
  refusal.reason = json.value("reason", "");
}

void to_json(wire_json &json, const control_reply &reply) {
  json = wire_json{{"type", "control"},
                   {"records", reply.records},
                   {"log", reply.log},
                   {"log_not_told", reply.log_not_told},
                   {"carried_out", reply.carried_out},
                   {"refused", reply.refused},
                   {"ignored", reply.ignored},
                   {"added", reply.added},
                   {"deleted", reply.deleted},
                   {"already_present", reply.already_present},
                   {"made_static", reply.made_static},
                   {"refusals", reply.refusals},
                   {"refusals_left_out", reply.refusals_left_out}};
}

void from_json(const wire_json &json, control_reply &reply) {
  auto count = [&json](const char *key) { return json.value(key, std::uint64_t{0}); };
  reply.records = count("records");
  reply.log = json.value("log", std::vector<std::string>{});
  reply.log_not_told = count("log_not_told");
  reply.carried_out = count("carried_out");
  reply.refused = count("refused");
  reply.ignored = count("ignored");
  reply.added = count("added");
  reply.deleted = count("deleted");
  reply.already_present = count("already_present");
  reply.made_static = count("made_static");
  reply.refusals = json.value("refusals", std::vector<control_refusal>{});
  reply.refusals_left_out = count("refusals_left_out");
}

std::string control_reply_text(const control_reply &reply) {
  return datagram_of(wire_json(reply));
}

std::string reload_reply_text(const reload_reply &reply) {
  return datagram_of({{"type", "reload"}, {"ok", reply.ok}, {"message", reply.message}});
}

std::string error_reply_text(std::string_view message) {
  return datagram_of({{"type", "error"}, {"message", message}});
}

control_answer read_control_answer(std::string_view datagram) {
  control_answer answer;
  wire_json object = wire_json::parse(datagram, nullptr, false);
  if (object.is_discarded() || !object.is_object())
    return answer;
  try {
    std::string type = object.value("type", "");
    if (type == "control")
      answer.reply = object.get<control_reply>();
    else if (type == "reload")
      answer.reload = reload_reply{.ok = object.at("ok").get<bool>(),
                                   .message = object.at("message").get<std::string>()};
    else if (type == "error")
      answer.error = object.at("message").get<std::string>();
  } catch (const std::exception &) {
    answer = control_answer{}; // a field of the wrong kind: not an answer this side knows
  }
  return answer;
}
