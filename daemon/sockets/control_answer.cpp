#include "daemon/sockets/control_answer.hpp"

#include "daemon/sockets/list_lookup.hpp"

#include "frontend/records.hpp"

namespace veskorind {

namespace {

// Bounds on what one reply lists, so that it stays one small datagram.
constexpr std::size_t refusals_listed = 64;
constexpr std::size_t log_lines_listed = 64;

held_range state_of(const range_key &key) {
  auto [id, low, high] = key;
  list_lookup found = lookup_exact(id, low, high);
  if (!found.entry)
    return held_range::nothing;
  return found.entry->dynamic ? held_range::learned_entry : held_range::static_entry;
}

bool names_a_range(const record &r) {
  return r.op == VESKORIN_OP_ADD || r.op == VESKORIN_OP_DEL;
}

void refuse(control_reply &reply, std::size_t index, const record &r, std::string_view reason) {
  ++reply.refused;
  if (reply.refusals.size() == refusals_listed) {
    ++reply.refusals_left_out;
    return;
  }
  reply.refusals.push_back(control_refusal{
      .index = index,
      .refused = record{.op = r.op, .id = r.id, .low = r.low, .high = r.high, .expiry = 0},
      .reason = std::string(reason)});
}

} // namespace

// Follows each record from the state before the datagram; `after` is
// what the module's search finds once the datagram was carried out.
control_reply reply_of(std::span<const record> records, range_states before,
                       const range_states &after, std::vector<std::string> log) {
  control_reply t;
  t.records = records.size();
  t.log_not_told = log.size() > log_lines_listed ? log.size() - log_lines_listed : 0;
  log.resize(log.size() - t.log_not_told);
  t.log = std::move(log);
  // The last ADD of each range, which the state afterwards confirms.
  std::map<range_key, std::size_t> last_add;
  std::vector<bool> added(records.size(), false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const record &r = records[i];
    if (!names_a_range(r)) {
      ++t.ignored;
      continue;
    }
    range_key key{r.id, r.low, r.high};
    held_range &now = before.at(key);
    if (r.op == VESKORIN_OP_ADD) {
      if (now == held_range::nothing) {
        added[i] = true;
        last_add[key] = i;
      } else {
        ++(now == held_range::static_entry ? t.already_present : t.made_static);
        ++t.carried_out;
      }
      now = held_range::static_entry;
    } else if (now == held_range::nothing) {
      refuse(t, i, r, refusal_not_held);
    } else {
      ++t.deleted;
      ++t.carried_out;
      now = held_range::nothing;
    }
  }
  // An ADD whose entry is missing afterwards, though nothing after it
  // deleted the range, was refused for want of memory.
  for (const auto &[key, index] : last_add)
    if (before.at(key) == held_range::static_entry && after.at(key) == held_range::nothing) {
      added[index] = false;
      refuse(t, index, records[index], refusal_no_memory);
    }
  for (bool one : added)
    t.added += one ? 1 : 0;
  t.carried_out += t.added;
  return t;
}

std::string answer_control(filter_daemon &daemon, kernel::user_socket &from,
                           std::span<const std::uint8_t> datagram, socket_counters &counters) {
  std::vector<record> records = decode_native(datagram).records;
  // Time moves first, so that a sweep due now runs before the state is read.
  daemon.catch_up();
  range_states before, after;
  for (const record &r : records)
    if (names_a_range(r))
      before.try_emplace(range_key{r.id, r.low, r.high}, held_range::nothing);
  for (auto &[key, state] : before)
    state = state_of(key);
  std::vector<std::string> log;
  (void)daemon.send_from(from, datagram, records, true, &log);
  for (const auto &[key, state] : before)
    after.emplace(key, state_of(key));
  control_reply reply = reply_of(records, before, after, std::move(log));
  counters.control_records += records.size();
  counters.control_carried_out += reply.carried_out;
  counters.control_refused += reply.refused;
  return control_reply_text(reply);
}

} // namespace veskorind
