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

namespace {

std::uint64_t count_of(const wire_json &json, const char *key) {
  return json.value(key, std::uint64_t{0});
}

void put_counts(wire_json &json, const queue_totals &counts) {
  json["packets"] = counts.packets;
  json["accepted"] = counts.accepted;
  json["dropped"] = counts.dropped;
  json["not_ipv4"] = counts.not_ipv4;
  json["malformed"] = counts.malformed;
  json["verdict_messages"] = counts.verdict_messages;
}

void put_socket_counts(wire_json &json, const queue_totals &counts) {
  json["unfiltered"] = counts.unfiltered;
  json["found_full"] = counts.found_full;
  json["full_checks"] = counts.full_checks;
  json["kernel_dropped"] = counts.kernel_dropped;
}

queue_totals read_counts(const wire_json &json) {
  return queue_totals{.packets = count_of(json, "packets"),
                      .accepted = count_of(json, "accepted"),
                      .dropped = count_of(json, "dropped"),
                      .not_ipv4 = count_of(json, "not_ipv4"),
                      .malformed = count_of(json, "malformed"),
                      .verdict_messages = count_of(json, "verdict_messages"),
                      .unfiltered = count_of(json, "unfiltered"),
                      .found_full = count_of(json, "found_full"),
                      .full_checks = count_of(json, "full_checks"),
                      .kernel_dropped = count_of(json, "kernel_dropped")};
}

} // namespace

void to_json(wire_json &json, const status_queue &line) {
  json = wire_json{{"type", "queue"}, {"queue", line.queue}};
  put_counts(json, line.counts);
  json["last_packet_age"] = line.last_packet_age ? wire_json(*line.last_packet_age) : wire_json();
  put_socket_counts(json, line.counts);
}

void from_json(const wire_json &json, status_queue &line) {
  line.queue = json.value("queue", 0u);
  line.counts = read_counts(json);
  line.last_packet_age.reset();
  if (const wire_json &age = json.value("last_packet_age", wire_json()); age.is_number())
    line.last_packet_age = age.get<double>();
}

void to_json(wire_json &json, const status_queues &line) {
  json = wire_json{{"type", "queues"}, {"queues", line.queues}};
  put_counts(json, line.counts);
  put_socket_counts(json, line.counts);
}

void from_json(const wire_json &json, status_queues &line) {
  line.queues = json.value("queues", std::size_t{0});
  line.counts = read_counts(json);
}

void to_json(wire_json &json, const status_queue_rule &line) {
  if (!line.found) {
    json = wire_json{{"type", "queue_rule"}, {"found", false}, {"problem", line.problem}};
    return;
  }
  json = wire_json{{"type", "queue_rule"},      {"found", true},
                   {"rules", line.rules},       {"packets", line.packets},
                   {"verdicts", line.verdicts}, {"passed_full_queue", line.passed_full_queue}};
}

void from_json(const wire_json &json, status_queue_rule &line) {
  line.found = json.value("found", false);
  line.problem = json.value("problem", std::string());
  line.rules = count_of(json, "rules");
  line.packets = count_of(json, "packets");
  line.verdicts = count_of(json, "verdicts");
  line.passed_full_queue = count_of(json, "passed_full_queue");
}

void to_json(wire_json &json, const status_timer_lag &line) {
  json = wire_json{{"type", "timer_lag"}, {"samples", line.samples}, {"p50", line.p50},
                   {"p99", line.p99},     {"max", line.max},         {"sum", line.sum}};
  if (!line.at_most)
    return;
  wire_json at_most = wire_json::object();
  for (const auto &[bound, samples] : *line.at_most)
    at_most[std::to_string(bound)] = samples;
  json["at_most"] = std::move(at_most);
}

void from_json(const wire_json &json, status_timer_lag &line) {
  line.samples = count_of(json, "samples");
  line.p50 = count_of(json, "p50");
  line.p99 = count_of(json, "p99");
  line.max = count_of(json, "max");
  line.sum = count_of(json, "sum");
  line.at_most.reset();
  if (!json.contains("at_most"))
    return;
  line.at_most.emplace();
  for (const auto &[bound, samples] : json.at("at_most").items())
    line.at_most->emplace_back(std::stoull(bound), samples.get<std::uint64_t>());
}

void to_json(wire_json &json, const status_fast_path &line) {
  json =
      wire_json{{"type", "fast_path"},
                {"on", line.on},
                {"interfaces", line.interfaces},
                {"mark", line.mark},
                {"off_reason", line.off_reason.empty() ? wire_json() : wire_json(line.off_reason)}};
}

void from_json(const wire_json &json, status_fast_path &line) {
  line.on = json.value("on", false);
  line.interfaces = json.value("interfaces", std::vector<std::string>{});
  line.mark = json.value("mark", std::uint32_t{0});
  const wire_json &reason = json.value("off_reason", wire_json());
  line.off_reason = reason.is_string() ? reason.get<std::string>() : std::string();
}

void to_json(wire_json &json, const status_sockets &line) {
  json = wire_json{{"type", "sockets"},
                   {"control_datagrams", line.control_datagrams},
                   {"control_requests", line.control_requests},
                   {"control_cut", line.control_cut},
                   {"control_unprivileged", line.control_unprivileged},
                   {"control_records", line.control_records},
                   {"control_carried_out", line.control_carried_out},
                   {"control_refused", line.control_refused},
                   {"events_refused", line.events_refused},
                   {"listeners_timed_out", line.listeners_timed_out},
                   {"listener_datagrams_dropped", line.listener_datagrams_dropped},
                   {"status_requests", line.status_requests},
                   {"status_timed_out", line.status_timed_out},
                   {"status_bad_requests", line.status_bad_requests}};
}

void from_json(const wire_json &json, status_sockets &line) {
  line = status_sockets{.control_datagrams = count_of(json, "control_datagrams"),
                        .control_requests = count_of(json, "control_requests"),
                        .control_cut = count_of(json, "control_cut"),
                        .control_unprivileged = count_of(json, "control_unprivileged"),
                        .control_records = count_of(json, "control_records"),
                        .control_carried_out = count_of(json, "control_carried_out"),
                        .control_refused = count_of(json, "control_refused"),
                        .events_refused = count_of(json, "events_refused"),
                        .listeners_timed_out = count_of(json, "listeners_timed_out"),
                        .listener_datagrams_dropped = count_of(json, "listener_datagrams_dropped"),
                        .status_requests = count_of(json, "status_requests"),
                        .status_timed_out = count_of(json, "status_timed_out"),
                        .status_bad_requests = count_of(json, "status_bad_requests")};
}
