#include "daemon/sockets/list_requests.hpp"

#include "daemon/sockets/list_lookup.hpp"

#include "frontend/address.hpp"
#include "report/report_objects.hpp"

#include <algorithm>
#include <stdexcept>

namespace veskorind {

namespace {

using json = nlohmann::ordered_json;

u32 list_id(const json &value, const char *what) {
  // The value is compared at 64 bits before it is narrowed, so 4294967296 is refused instead of
  // becoming list 0; negative numbers and fractions fail the first test.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xffffffffu)
    throw std::invalid_argument(std::string(what) + " takes list ids from 0 to 4294967295");
  return value.get<u32>();
}

bool flag(const json &value, const std::string &key) {
  if (!value.is_boolean())
    throw std::invalid_argument("\"" + key + "\" takes true or false");
  return value.get<bool>();
}

address_test test_of(const json &value) {
  if (!value.is_object() || !value.contains("list") || !value.contains("address") ||
      value.size() != 2 || !value["address"].is_string())
    throw std::invalid_argument("\"test\" takes {\"list\": ID, \"address\": \"A.B.C.D\"}");
  try {
    return address_test{.list = list_id(value["list"], "\"test\""),
                        .address = parse_address(value["address"].get<std::string>())};
  } catch (const std::invalid_argument &) {
    // This handler must stand before the general one: it lets the message from list_id() through
    // unchanged, where the other would blame the address.
    throw;
  } catch (const std::exception &) {
    throw std::invalid_argument("\"test\" takes an IPv4 address as \"A.B.C.D\"");
  }
}

std::string line(const json &object) {
  // Bytes that are not valid UTF-8 are replaced, where the default handler would throw; line
  // breaks inside strings are escaped, so one object stays one line.
  return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace

bool parse_list_query_key(const std::string &key, const json &value, list_query &query) {
  if (key == "counters") {
    query.counters = flag(value, key);
  } else if (key == "entries") {
    query.entries = flag(value, key);
  } else if (key == "ids") {
    if (!value.is_array())
      throw std::invalid_argument("\"ids\" takes an array of list ids");
    for (const json &id : value)
      query.ids.push_back(list_id(id, "\"ids\""));
  } else if (key == "test") {
    query.test = test_of(value);
  } else {
    return false;
  }
  return true;
}

bool wants_list(const list_query &query, u32 id) {
  return query.ids.empty() || std::find(query.ids.begin(), query.ids.end(), id) != query.ids.end();
}

std::string test_line(const address_test &test) {
  list_lookup found = lookup_address(test.list, test.address);
  return line(json{{"type", "test"},
                   {"list", test.list},
                   {"address", format_address(test.address)},
                   {"list_exists", found.list_exists},
                   {"found", found.entry.has_value()},
                   {"entry", found.entry ? entry_json(*found.entry) : json()}});
}

std::string list_counts_line(const list_tally &list) {
  return line(json{{"type", "list"},
                   {"list", list.id},
                   {"count", list.count},
                   {"static", list.fixed},
                   {"dynamic", list.dynamic}});
}

} // namespace veskorind
