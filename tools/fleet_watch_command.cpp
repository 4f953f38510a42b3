// `veskorin fleet routers` and `veskorin fleet monitor`: the bridges'
// health as each keeps it in the routers' bucket, and every router's
// learning as its bridge publishes it.
#include "tools/fleet_commands.hpp"

#include "bridge/fleet_keys.hpp"
#include "tools/commands.hpp"
#include "tools/daemon_client.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <memory>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>

namespace {

using json = nlohmann::ordered_json;

std::uint64_t counter(const json &health, const char *key) {
  return health.contains(key) && health[key].is_number_unsigned() ? health[key].get<std::uint64_t>()
                                                                  : 0;
}

volatile std::sig_atomic_t monitor_stop = 0;
extern "C" void on_monitor_signal(int) {
  monitor_stop = 1;
}

} // namespace

int run_fleet_routers(const fleet_options &options, kvStore *routers, std::ostream &out,
                      std::ostream &err) {
  std::map<std::string, json> found;
  std::string problem = fleet::read_current(routers, ">", [&](kvEntry *entry) {
    json health = json::parse(kvEntry_ValueString(entry), nullptr, false);
    if (!health.is_object()) {
      fmt::print(err, "router {}: its health is not a JSON object\n", kvEntry_Key(entry));
      return;
    }
    found[kvEntry_Key(entry)] = std::move(health);
  });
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
  fmt::print(out, "{:<16} {:<24} {:<8} {:>8} {:>8} {:>8} {:>8} {:>10} {:>8}\n", "router",
             "last seen", "in sync", "syncs", "added", "deleted", "skipped", "events", "dropped");
  for (auto &[name, health] : found)
    fmt::print(out, "{:<16} {:<24} {:<8} {:>8} {:>8} {:>8} {:>8} {:>10} {:>8}\n", name,
               health.value("time", std::string("?")),
               health.value("in_sync", false) ? "yes" : "no", counter(health, "reconciliations"),
               counter(health, "added"), counter(health, "deleted"), counter(health, "skipped"),
               counter(health, "events_published"), counter(health, "events_dropped"));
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
    natsMsg_Destroy(message);
    json event = json::parse(payload, nullptr, false);
    if (!event.is_object())
      continue;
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
