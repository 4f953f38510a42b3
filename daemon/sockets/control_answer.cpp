#include "daemon/sockets/control_answer.hpp"

#include "daemon/sockets/list_lookup.hpp"

#include "frontend/address.hpp"
#include "frontend/records.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace veskorind {

namespace {

using json = nlohmann::ordered_json;

// Bounds on what one reply lists, so that it stays one small datagram.
constexpr std::size_t refusals_listed = 64;
constexpr std::size_t log_lines_listed = 64;

using range_key = std::tuple<u32, u32, u32>; // list, low, high

// What a list held of one range: nothing, a static or a learned entry.
enum class held { nothing, static_entry, learned_entry };

held state_of(const range_key &key) {
  auto [id, low, high] = key;
  list_lookup found = lookup_exact(id, low, high);
  if (!found.entry)
    return held::nothing;
  return found.entry->dynamic ? held::learned_entry : held::static_entry;
}

bool names_a_range(const record &r) {
  return r.op == VESKORIN_OP_ADD || r.op == VESKORIN_OP_DEL;
}

struct tally {
  std::uint64_t carried_out = 0, refused = 0, ignored = 0;
  std::uint64_t added = 0, deleted = 0, already_present = 0, made_static = 0;
  json refusals = json::array();
  std::uint64_t refusals_left_out = 0;

  void refuse(std::size_t index, const record &r, const char *reason) {
    ++refused;
    if (refusals.size() == refusals_listed) {
      ++refusals_left_out;
      return;
    }
    refusals.push_back(json{{"index", index},
                            {"op", op_name(r.op)},
                            {"list", r.id},
                            {"low", format_address(r.low)},
                            {"high", format_address(r.high)},
                            {"reason", reason}});
  }
};

// Follows each record from the state before the datagram; `after` is
// what the module's search finds once the datagram was carried out.
tally outcomes(std::span<const record> records, std::map<range_key, held> before,
               const std::map<range_key, held> &after) {
  // The last ADD of each range, which the state afterwards confirms.
  std::map<range_key, std::size_t> last_add;
  tally t;
  std::vector<bool> added(records.size(), false);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const record &r = records[i];
    if (!names_a_range(r)) {
      ++t.ignored;
      continue;
    }
    range_key key{r.id, r.low, r.high};
    held &now = before.at(key);
    if (r.op == VESKORIN_OP_ADD) {
      if (now == held::nothing) {
        added[i] = true;
        last_add[key] = i;
      } else {
        ++(now == held::static_entry ? t.already_present : t.made_static);
        ++t.carried_out;
      }
      now = held::static_entry;
    } else if (now == held::nothing) {
      t.refuse(i, r, "the list holds no entry of exactly this range");
    } else {
      ++t.deleted;
      ++t.carried_out;
      now = held::nothing;
    }
  }
  // An ADD whose entry is missing afterwards, though nothing after it
  // deleted the range, was refused for want of memory.
  for (const auto &[key, index] : last_add)
    if (before.at(key) == held::static_entry && after.at(key) == held::nothing) {
      added[index] = false;
      t.refuse(index, records[index], "the module had no memory for the entry or its list");
    }
  for (bool one : added)
    t.added += one ? 1 : 0;
  t.carried_out += t.added;
  return t;
}

} // namespace

std::string answer_control(filter_daemon &daemon, kernel::user_socket &from,
                           std::span<const std::uint8_t> datagram, socket_counters &counters) {
  std::vector<record> records = decode_native(datagram).records;
  // Time moves first, so that a sweep due now runs before the state is read.
  daemon.catch_up();
  std::map<range_key, held> before, after;
  for (const record &r : records)
    if (names_a_range(r))
      before.try_emplace(range_key{r.id, r.low, r.high}, held::nothing);
  for (auto &[key, state] : before)
    state = state_of(key);
  std::vector<std::string> log;
  (void)daemon.send_from(from, datagram, records, true, &log);
  std::size_t log_not_told = log.size() > log_lines_listed ? log.size() - log_lines_listed : 0;
  log.resize(log.size() - log_not_told);
  for (const auto &[key, state] : before)
    after.emplace(key, state_of(key));
  tally t = outcomes(records, before, after);
  counters.control_records += records.size();
  counters.control_carried_out += t.carried_out;
  counters.control_refused += t.refused;
  json reply{{"type", "control"},
             {"records", records.size()},
             {"log", log},
             {"log_not_told", log_not_told},
             {"carried_out", t.carried_out},
             {"refused", t.refused},
             {"ignored", t.ignored},
             {"added", t.added},
             {"deleted", t.deleted},
             {"already_present", t.already_present},
             {"made_static", t.made_static},
             {"refusals", std::move(t.refusals)},
             {"refusals_left_out", t.refusals_left_out}};
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace veskorind
