// `veskorin fleet routers` and `veskorin fleet monitor`: the bridges'
// health as each keeps it in the routers' bucket, and every router's
// learning as its bridge publishes it.
#include "tools/fleet_commands.hpp"

#include "bridge/fleet_keys.hpp"
#include "client/daemon_client.hpp"
#include "tools/commands.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <memory>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>

namespace {

using json = nlohmann::ordered_json;

// A key that is missing or holds anything but an unsigned number counts as 0, so an incomplete
// report still fills its row: 5 gives 5, while -1 and "5" give 0.
std::uint64_t counter(const json &health, const char *key) {
  return health.contains(key) && health[key].is_number_unsigned() ? health[key].get<std::uint64_t>()
                                                                  : 0;
}

// A signal handler may portably write little more than a volatile sig_atomic_t, so it only sets
// this flag and the monitor's loop does the leaving.
volatile std::sig_atomic_t monitor_stop = 0;
extern "C" void on_monitor_signal(int) {
  monitor_stop = 1;
}

} // namespace

std::string read_routers_health(kvStore *routers,
                                std::map<std::string, nlohmann::ordered_json> &found,
                                std::ostream &err) {
  return fleet::read_current(routers, ">", [&](kvEntry *entry) {
    json health = json::parse(kvEntry_ValueString(entry), nullptr, false);
    if (!health.is_object()) {
      fmt::print(err, "router {}: its health is not a JSON object\n", kvEntry_Key(entry));
      return;
    }
    found[kvEntry_Key(entry)] = std::move(health);
  });
}

std::string checked_age(const nlohmann::ordered_json &health) {
  if (!health.contains("checked") || !health["checked"].is_string())
    return "never";
  std::optional<double> age = fleet::seconds_since(health["checked"].get<std::string>());
  return age ? fmt::format("{:.0f}s", std::max(0.0, *age)) : "?";
}

namespace {

std::string digests_text(const json &health) {
  std::string text;
  if (health.contains("digests") && health["digests"].is_object())
    for (auto &[list, digest] : health["digests"].items())
      text += fmt::format("{}{}={}", text.empty() ? "" : ",", list,
                          digest.is_string() ? digest.get<std::string>() : "?");
  return text.empty() ? "-" : text;
}

} // namespace

int run_fleet_routers(const fleet_options &options, kvStore *routers, std::ostream &out,
                      std::ostream &err) {
  std::map<std::string, json> found;
  std::string problem = read_routers_health(routers, found, err);
  if (!problem.empty()) {
    fmt::print(err, "reading the routers: {}\n", problem);
    return exit_unreachable;
  }
  if (options.format == "json") {
    for (auto &[name, health] : found) {
      json line{{"type", "router"}, {"router", name}};
      for (auto &[key, value] : health.items())
        if (key != "router")
          line[key] = value;
      fmt::print(out, "{}\n", line.dump());
    }
    return exit_ok;
  }
  if (found.empty()) {
    fmt::print(out, "no router's bridge has reported in the last {} s\n",
               fleet::routers_max_age_ms / 1000);
    return exit_ok;
  }
  constexpr const char *row =
      "{:<16} {:<24} {:<8} {:>8} {:>8} {:>8} {:>8} {:>10} {:>8} {:>8} {:>8} {}\n";
  fmt::print(out, row, "router", "last seen", "in sync", "syncs", "added", "deleted", "skipped",
             "events", "dropped", "revision", "checked", "digests");
  for (auto &[name, health] : found)
    fmt::print(out, row, name, health.value("time", std::string("?")),
               health.value("in_sync", false) ? "yes" : "no", counter(health, "reconciliations"),
               counter(health, "added"), counter(health, "deleted"), counter(health, "skipped"),
               counter(health, "events_published"),
               counter(health, "events_dropped") + counter(health, "daemon_dropped"),
               counter(health, "revision"), checked_age(health), digests_text(health));
  return exit_ok;
}

int run_fleet_monitor(const fleet_options &options, fleet::server_connection &server,
                      std::ostream &out, std::ostream &err) {
  if (!options.router.empty() && !fleet::valid_router_name(options.router)) {
    fmt::print(err, "--router {}: not a router's name\n", options.router);
    return exit_bad_input;
  }
  std::string subject = fleet::events_of(options.router.empty() ? "*" : options.router);
  natsSubscription *subscription = nullptr;
  natsStatus s = natsConnection_SubscribeSync(&subscription, server.nats(), subject.c_str());
  if (s == NATS_OK)
    s = natsConnection_FlushTimeout(server.nats(), 5000);
  if (s != NATS_OK) {
    fmt::print(err, "subscribing to {}: {}\n", subject, fleet::error_text(s));
    return exit_unreachable;
  }
  std::signal(SIGINT, on_monitor_signal);
  std::signal(SIGTERM, on_monitor_signal);
  fmt::print(err, "watching {}\n", subject);
  err.flush();
  while (!monitor_stop) {
    natsMsg *message = nullptr;
    s = natsSubscription_NextMsg(&message, subscription, 200);
    if (s == NATS_TIMEOUT)
      continue;
    if (s != NATS_OK) {
      if (natsConnection_IsClosed(server.nats())) {
        fmt::print(err, "the connection to the server closed\n");
        natsSubscription_Destroy(subscription);
        return exit_unreachable;
      }
      continue;
    }
    std::string payload(natsMsg_GetData(message),
                        static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    std::optional<std::string> router = fleet::router_of_subject(natsMsg_GetSubject(message));
    natsMsg_Destroy(message);
    json event = json::parse(payload, nullptr, false);
    if (!event.is_object() || !router)
      continue;
    // The router is the one the subject names, which the server lets only
    // that router publish on; the payload's word for it is not taken.
    event["router"] = *router;
    if (options.format == "json") {
      json line{{"type", "event"}};
      for (auto &[key, value] : event.items())
        line[key] = value;
      fmt::print(out, "{}\n", line.dump());
    } else {
      std::string low = event.value("low", std::string()),
                  high = event.value("high", std::string());
      fmt::print(out, "{} router {}: {} list {} {}{} expiry {}\n",
                 event.value("time", std::string()), event.value("router", std::string()),
                 event.value("op", std::string()), counter(event, "list"), low,
                 low == high ? "" : "-" + high, counter(event, "expiry"));
    }
    out.flush();
  }
  natsSubscription_Destroy(subscription);
  return exit_ok;
}
