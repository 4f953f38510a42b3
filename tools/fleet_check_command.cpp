// `veskorin fleet check`: every router's lists held against the bucket's
// by their digests (bridge/list_digest.hpp), as each bridge last wrote
// them into its health, with the bucket read as the stream's leader
// serves it now.
#include "tools/fleet_commands.hpp"

#include "bridge/fleet_keys.hpp"
#include "bridge/list_digest.hpp"
#include "client/daemon_client.hpp"
#include "tools/commands.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <set>

namespace {

using json = nlohmann::ordered_json;

std::vector<u32> lists_of(const json &health) {
  std::vector<u32> lists;
  if (health.contains("lists") && health["lists"].is_array())
    for (const json &list : health["lists"])
      if (list.is_number_unsigned() && list.get<std::uint64_t>() <= UINT32_MAX)
        lists.push_back(list.get<u32>());
  return lists;
}

std::string digest_in(const json &health, u32 list) {
  const std::string key = std::to_string(list);
  if (!health.contains("digests") || !health["digests"].is_object() ||
      !health["digests"].contains(key) || !health["digests"][key].is_string())
    return "";
  return health["digests"][key].get<std::string>();
}

// Whether one router's lists all equal the bucket's; a line for each.
bool router_equals(const std::string &name, const json &health, const fleet::list_digests &bucket,
                   std::ostream &out) {
  bool equal = true;
  const std::string revision =
      health.contains("revision") ? health["revision"].dump() : std::string("?");
  for (u32 list : lists_of(health)) {
    const fleet::list_digest &wanted = bucket.at(list);
    std::string applied = digest_in(health, list);
    if (applied == wanted.text()) {
      fmt::print(out,
                 "router {} list {}: equal to the bucket, {} entries (digest {}), revision "
                 "{}, checked {} ago\n",
                 name, list, wanted.entries, applied, revision, checked_age(health));
      continue;
    }
    equal = false;
    if (applied.empty())
      fmt::print(out,
                 "router {} list {}: differs: its daemon holds no list {}; the bucket holds "
                 "{} entries (digest {})\n",
                 name, list, list, wanted.entries, wanted.text());
    else
      fmt::print(out,
                 "router {} list {}: differs: the router applied digest {} at revision {}, "
                 "the bucket holds {} entries (digest {})\n",
                 name, list, applied, revision, wanted.entries, wanted.text());
  }
  return equal;
}

} // namespace

int run_fleet_check(const fleet_options &options, fleet::server_connection &server,
                    std::ostream &out, std::ostream &err) {
  std::string problem;
  kvStore *routers =
      fleet::open_bucket(server, options.routers_bucket, fleet::routers_max_age_ms, problem);
  if (!routers) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  std::map<std::string, json> found;
  problem = read_routers_health(routers, found, err);
  kvStore_Destroy(routers);
  if (!problem.empty()) {
    fmt::print(err, "reading the routers: {}\n", problem);
    return exit_unreachable;
  }
  std::set<u32> wanted;
  for (const auto &[name, health] : found)
    for (u32 list : lists_of(health))
      wanted.insert(list);
  kvStore *lists = fleet::open_bucket(server, options.bucket, 0, problem);
  if (!lists) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  fleet::list_digests bucket;
  problem = fleet::read_bucket_digests(lists, {wanted.begin(), wanted.end()}, bucket);
  kvStore_Destroy(lists);
  if (!problem.empty()) {
    fmt::print(err, "reading the bucket: {}\n", problem);
    return exit_unreachable;
  }
  if (found.empty()) {
    fmt::print(out, "no router's bridge has reported in the last {} s\n",
               fleet::routers_max_age_ms / 1000);
    return exit_ok;
  }
  std::size_t differ = 0;
  for (const auto &[name, health] : found)
    differ += !router_equals(name, health, bucket, out);
  if (differ == 0) {
    fmt::print(out, "every router of {} equals the bucket\n", found.size());
    return exit_ok;
  }
  fmt::print(out, "{} of {} routers differ from the bucket\n", differ, found.size());
  return exit_bad_input;
}
