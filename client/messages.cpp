#include "client/messages.hpp"

#include "frontend/address.hpp"

namespace {

std::string datagram_of(const wire_json &object) {
  return object.dump(-1, ' ', false, wire_json::error_handler_t::replace);
}

// "add", "del" or the number of another operation.
u32 op_of(const wire_json &op) {
  if (op.is_number_unsigned())
    return op.get<u32>();
  std::string name = op.get<std::string>();
  if (name == "add")
    return VESKORIN_OP_ADD;
  if (name == "del")
    return VESKORIN_OP_DEL;
  throw std::invalid_argument("an op is \"add\", \"del\" or a number");
}

} // namespace

void to_json(wire_json &json, const record &r) {
  json = wire_json::object();
  if (r.op == VESKORIN_OP_ADD || r.op == VESKORIN_OP_DEL)
    json["op"] = op_name(r.op);
  else
    json["op"] = r.op;
  json["list"] = r.id;
  json["low"] = format_address(r.low);
  json["high"] = format_address(r.high);
  json["expiry"] = r.expiry;
}

void from_json(const wire_json &json, record &r) {
  r = record{.op = op_of(json.at("op")),
             .id = json.at("list").get<u32>(),
             .low = parse_address(json.at("low").get<std::string>()),
             .high = parse_address(json.at("high").get<std::string>()),
             .expiry = json.value("expiry", u32{0})};
}

void to_json(wire_json &json, const entry_snapshot &entry) {
  json = wire_json{{"low", format_address(entry.low)},
                   {"high", format_address(entry.high)},
                   {"dynamic", entry.dynamic},
                   {"ticks_left", nullptr},
                   {"seconds_left", nullptr}};
  if (entry.ticks_left) {
    json["ticks_left"] = *entry.ticks_left;
    json["seconds_left"] = static_cast<double>(*entry.ticks_left) / HZ;
  }
}

void from_json(const wire_json &json, entry_snapshot &entry) {
  entry.low = parse_address(json.at("low").get<std::string>());
  entry.high = parse_address(json.at("high").get<std::string>());
  entry.dynamic = json.at("dynamic").get<bool>();
  entry.ticks_left.reset();
  if (const wire_json &left = json.value("ticks_left", wire_json()); !left.is_null())
    entry.ticks_left = left.get<std::int64_t>();
}

void to_json(wire_json &json, const list_snapshot &list) {
  json = wire_json{
      {"type", "list"}, {"list", list.id}, {"count", list.count}, {"entries", list.entries}};
}

void from_json(const wire_json &json, list_snapshot &list) {
  list.id = json.at("list").get<u32>();
  list.count = json.value("count", u32{0});
  list.entries = json.value("entries", std::vector<entry_snapshot>{});
}

void to_json(wire_json &json, const status_daemon &daemon) {
  json = wire_json{{"type", "daemon"},
                   {"tick", daemon.tick},
                   {"seconds", static_cast<double>(daemon.tick) / HZ},
                   {"rules", daemon.rules},
                   {"chain", daemon.chain},
                   {"pid", daemon.pid}};
  if (daemon.jiffies)
    json["jiffies"] = *daemon.jiffies;
}

void from_json(const wire_json &json, status_daemon &daemon) {
  daemon.tick = json.at("tick").get<std::uint64_t>();
  daemon.rules = json.at("rules").get<std::string>();
  daemon.chain = json.at("chain").get<std::string>();
  daemon.pid = json.at("pid").get<long>();
  daemon.jiffies.reset();
  if (json.contains("jiffies"))
    daemon.jiffies = json.at("jiffies").get<u32>();
}

void to_json(wire_json &json, const status_queue_socket &line) {
  json = wire_json{{"type", "queue_socket"}, {"enobufs", line.enobufs}};
}

void from_json(const wire_json &json, status_queue_socket &line) {
  line.enobufs = json.at("enobufs").get<std::uint64_t>();
}

void to_json(wire_json &json, const status_reloads &line) {
  json = wire_json{{"type", "reloads"}, {"ok", line.ok}, {"failed", line.failed}};
}

void from_json(const wire_json &json, status_reloads &line) {
  line.ok = json.at("ok").get<std::uint64_t>();
  line.failed = json.at("failed").get<std::uint64_t>();
}

void to_json(wire_json &json, const status_notifications &line) {
  json = wire_json{{"type", "notifications"},
                   {"datagrams", line.datagrams},
                   {"add_records", line.add_records},
                   {"del_records", line.del_records}};
}

void from_json(const wire_json &json, status_notifications &line) {
  line.datagrams = json.at("datagrams").get<std::uint64_t>();
  line.add_records = json.at("add_records").get<std::uint64_t>();
  line.del_records = json.at("del_records").get<std::uint64_t>();
}

void to_json(wire_json &json, const status_listener &line) {
  json = wire_json{{"type", "listener"},
                   {"pid", line.pid},
                   {"uid", line.uid},
                   {"queued", line.queued},
                   {"dropped", line.dropped}};
}

void from_json(const wire_json &json, status_listener &line) {
  line.pid = json.at("pid").get<long>();
  line.uid = json.at("uid").get<std::uint32_t>();
  line.queued = json.at("queued").get<std::uint64_t>();
  line.dropped = json.at("dropped").get<std::uint64_t>();
}

void to_json(wire_json &json, const status_rule &rule) {
  json = wire_json{{"type", "rule"},      {"file", rule.file}, {"line", rule.line},
                   {"chain", rule.chain}, {"rule", rule.rule}, {"packets", rule.packets},
                   {"bytes", rule.bytes}};
}

void from_json(const wire_json &json, status_rule &rule) {
  rule.file = json.at("file").get<std::string>();
  rule.line = json.at("line").get<unsigned>();
  rule.chain = json.at("chain").get<std::string>();
  rule.rule = json.at("rule").get<std::string>();
  rule.packets = json.at("packets").get<std::uint64_t>();
  rule.bytes = json.at("bytes").get<std::uint64_t>();
}

void to_json(wire_json &json, const status_policy &policy) {
  json = wire_json{{"type", "policy"},
                   {"chain", policy.chain},
                   {"policy", policy.policy},
                   {"packets", policy.packets},
                   {"bytes", policy.bytes}};
}

void from_json(const wire_json &json, status_policy &policy) {
  policy.chain = json.at("chain").get<std::string>();
  policy.policy = json.at("policy").get<std::string>();
  policy.packets = json.at("packets").get<std::uint64_t>();
  policy.bytes = json.at("bytes").get<std::uint64_t>();
}

void to_json(wire_json &json, const address_test_answer &answer) {
  json = wire_json{{"type", "test"},
                   {"list", answer.list},
                   {"address", format_address(answer.address)},
                   {"list_exists", answer.list_exists},
                   {"found", answer.entry.has_value()},
                   {"entry", answer.entry ? wire_json(*answer.entry) : wire_json()}};
}

void from_json(const wire_json &json, address_test_answer &answer) {
  answer.list = json.at("list").get<u32>();
  answer.address = parse_address(json.at("address").get<std::string>());
  answer.list_exists = json.value("list_exists", false);
  answer.entry.reset();
  if (json.value("found", false))
    answer.entry = json.at("entry").get<entry_snapshot>();
}

void to_json(wire_json &json, const event_record &event) {
  json = wire_json{{"router", event.router}, {"time", event.time}};
  wire_json heard(event.heard);
  for (auto &[key, value] : heard.items())
    json[key] = std::move(value);
}

void from_json(const wire_json &json, event_record &event) {
  event.router = json.at("router").get<std::string>();
  event.time = json.at("time").get<std::string>();
  event.heard = json.get<record>();
}

void to_json(wire_json &json, const control_refusal &refusal) {
  wire_json refused(refusal.refused);
  refused.erase("expiry");
  json = wire_json{{"index", refusal.index}};
  for (auto &[key, value] : refused.items())
    json[key] = std::move(value);
  json["reason"] = refusal.reason;
}

void from_json(const wire_json &json, control_refusal &refusal) {
  refusal.index = json.at("index").get<std::size_t>();
  refusal.refused = json.get<record>();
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
