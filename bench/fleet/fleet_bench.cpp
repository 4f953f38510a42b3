// The fleet's figures, on loopback with three routers (veskorind in
// network namespaces of their own, each with its veskorin-bridge) and one
// JetStream server:
//
//   propagation  from a put returning (as `veskorin fleet add` returns) to
//                the range being in every daemon's list 2, over N adds (each
//                deleted again before the next, unmeasured)
//   sync         a fresh fourth router joining a bucket of 10^5 entries:
//                from its bridge's start to its list 2 holding them all
//   partition    router C's bridge reaches the server through a relay that
//                cuts it off for 30 s while 10^4 entries change; from the
//                bridge's reconnection (and from the relay opening again)
//                to C's list equal to the bucket
//
// Every router is polled through its status socket, the way an operator
// would see it. Prints one line per figure and writes them as TSV.
//
//   veskorin_fleet_bench OUT.tsv          (as root; bench/fleet/run.sh runs it)
//   ADDS=1000 SYNC_ENTRIES=100000 PARTITION_SECONDS=30 PARTITION_CHANGES=10000
#include "tests/fleet_bed.hpp"

#include "bridge/fleet_keys.hpp"
#include "bridge/fleet_server.hpp"
#include "client/daemon_client.hpp"
#include "frontend/address.hpp"
#include "frontend/records.hpp"
#include "frontend/runtime_sockets.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <poll.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace {

using namespace fleet_bed;
using clock_type = std::chrono::steady_clock;

std::size_t setting(const char *name, std::size_t fallback) {
  const char *value = std::getenv(name);
  return value ? std::stoul(value) : fallback;
}

double ms_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The static entries of list 2 that the daemon holds, as key ranges.
std::set<std::pair<u32, u32>> daemon_list(const std::string &runtime_dir) {
  std::set<std::pair<u32, u32>> ranges;
  bool unreachable = false;
  (void)query_status(
      runtime_dir, status_query{.list = 2, .lists = true},
      [&](const nlohmann::ordered_json &line) {
        if (line.value("type", "") != "list")
          return;
        for (const auto &entry : line.at("entries"))
          if (!entry.at("dynamic").get<bool>())
            ranges.emplace(parse_address(entry.at("low").get<std::string>()),
                           parse_address(entry.at("high").get<std::string>()));
      },
      unreachable);
  return ranges;
}

bool daemon_holds(const std::string &runtime_dir, std::pair<u32, u32> range) {
  return daemon_list(runtime_dir).contains(range);
}

std::size_t count_lines(const std::string &text, const std::string &what) {
  std::size_t count = 0;
  for (const std::string &line : lines_of(text))
    count += line.find(what) != std::string::npos;
  return count;
}

// The bucket's entries of list 2, read as the bridges read them.
std::set<std::pair<u32, u32>> bucket_list(fleet::server_connection &server, kvStore *bucket) {
  std::set<std::pair<u32, u32>> ranges;
  (void)fleet::read_current(bucket, "2.*", [&](kvEntry *entry) {
    std::string problem;
    if (auto parsed = fleet::parse_entry_key(kvEntry_Key(entry), problem))
      ranges.emplace(parsed->low, parsed->high);
  });
  (void)server;
  return ranges;
}

struct figures {
  std::ofstream tsv;
  void add(const std::string &name, double value, const std::string &unit,
           const std::string &goal) {
    fmt::print("{:<34} {:>12.1f} {:<4} (goal {})\n", name, value, unit, goal);
    std::cout.flush();
    tsv << name << '\t' << value << '\t' << unit << '\t' << goal << '\n';
    tsv.flush();
  }
};

// A control-lines file of `count` ranges of list 2 from 10.128.0.0 on,
// four addresses each.
std::string write_entries(const std::string &path, std::size_t count, u32 base) {
  std::ofstream out(path);
  for (std::size_t i = 0; i < count; ++i) {
    u32 low = base + static_cast<u32>(i) * 4;
    out << "add 2 " << format_range(low, low + 3) << '\n';
  }
  return path;
}

// The time the bridge's log gives for the first line holding `what`
// after `after` lines of it, on the steady clock.
std::optional<clock_type::time_point> logged_at(const std::string &log, const std::string &what,
                                                std::size_t after) {
  std::size_t seen = 0;
  for (const std::string &line : lines_of(log)) {
    if (line.find(what) == std::string::npos)
      continue;
    if (seen++ < after)
      continue;
    std::tm parts{};
    int millis = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis) != 7)
      return std::nullopt;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    auto wall =
        std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(millis);
    return clock_type::now() - (std::chrono::system_clock::now() - wall);
  }
  return std::nullopt;
}

int run_bench(const std::string &tsv_path) {
  figures out{std::ofstream(tsv_path)};
  out.tsv << "figure\tvalue\tunit\tgoal\n";
  temp_dir work("bench");
  int port = free_port(), relay_port = free_port();
  nats_node server(work.path, "n1", port, 0, {});
  if (!server.start()) {
    std::cerr << "nats-server did not start: " << server.log() << '\n';
    return 1;
  }
  relay partition(relay_port, port);
  std::string url = server.url();
  std::string relayed = "nats://127.0.0.1:" + std::to_string(relay_port);
  std::string empty = work.path + "/empty.txt";
  std::ofstream(empty).flush();
  std::vector<std::unique_ptr<router>> routers;
  for (const char *name : {"A", "B", "C"})
    routers.push_back(
        std::make_unique<router>(work.path, name, std::string(name) == "C" ? relayed : url, empty));
  for (auto &r : routers) {
    if (!r->start_daemon()) {
      std::cerr << r->daemon().log();
      return 1;
    }
    r->start_bridge();
  }
  for (auto &r : routers)
    if (!r->reconciled(0)) {
      std::cerr << r->bridge().log();
      return 1;
    }
  fleet::server_connection client;
  fleet::server_settings settings;
  settings.servers = {url};
  std::string problem;
  if (client.connect(settings, nullptr, problem) != fleet::connect_failure::none) {
    std::cerr << problem << '\n';
    return 1;
  }
  kvStore *bucket = fleet::open_bucket(client, fleet::default_lists_bucket, 0, problem);
  std::string value = fleet::entry_value("bench", fleet::utc_now(), "");

  // Propagation: one add at a time, each waited for in every daemon.
  std::size_t adds = setting("ADDS", 1000);
  std::vector<double> latencies;
  for (std::size_t i = 0; i < adds; ++i) {
    u32 low = 0x0a400000 + static_cast<u32>(i) * 16;
    std::pair<u32, u32> range{low, low + 15};
    std::string key = fleet::entry_key({.list = 2, .low = low, .high = low + 15});
    if (kvStore_PutString(nullptr, bucket, key.c_str(), value.c_str()) != NATS_OK) {
      std::cerr << "put failed\n";
      return 1;
    }
    auto put = clock_type::now();
    std::vector<std::thread> waiters;
    std::vector<clock_type::time_point> seen(routers.size());
    for (std::size_t r = 0; r < routers.size(); ++r)
      waiters.emplace_back([&, r] {
        while (!daemon_holds(routers[r]->runtime_dir(), range))
          std::this_thread::sleep_for(200us);
        seen[r] = clock_type::now();
      });
    for (auto &waiter : waiters)
      waiter.join();
    latencies.push_back(ms_between(put, *std::max_element(seen.begin(), seen.end())));
    // The list stays as small as it was, so that every status read costs
    // the same.
    kvStore_Delete(bucket, key.c_str());
    for (auto &r : routers)
      eventually([&] { return !daemon_holds(r->runtime_dir(), range); });
  }
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
  };
  out.add(fmt::format("propagation p50 ({} adds)", adds), percentile(0.50), "ms", "");
  out.add(fmt::format("propagation p99 ({} adds)", adds), percentile(0.99), "ms", "p99 <= 50 ms");
  out.add("propagation max", latencies.back(), "ms", "");

  // Initial sync of a fresh router.
  std::size_t sync_entries = setting("SYNC_ENTRIES", 100000);
  std::string entries = write_entries(work.path + "/sync.txt", sync_entries, 0x0a800000);
  result imported = run({veskorin, "fleet", "import", entries, "--server", url}, work.path);
  if (imported.status != 0) {
    std::cerr << imported.out;
    return 1;
  }
  std::size_t wanted = bucket_list(client, bucket).size();
  for (auto &r : routers)
    eventually([&] { return daemon_list(r->runtime_dir()).size() == wanted; }, 60s);
  router fresh(work.path, "D", url, empty);
  if (!fresh.start_daemon())
    return 1;
  // The reading itself, without the random delay before it.
  fresh.bridge_options({"--full-read-delay", "0"});
  auto started = clock_type::now();
  fresh.start_bridge();
  if (!eventually([&] { return daemon_list(fresh.runtime_dir()).size() == wanted; }, 120s)) {
    std::cerr << fresh.bridge().log();
    return 1;
  }
  out.add(fmt::format("initial sync of {} entries", wanted), ms_between(started, clock_type::now()),
          "ms", "<= 5000 ms");
  fresh.bridge().stop(SIGTERM);
  fresh.daemon().stop(SIGTERM);

  // Partition of router C.
  std::size_t seconds = setting("PARTITION_SECONDS", 30);
  std::size_t changes = setting("PARTITION_CHANGES", 10000);
  router &c = *routers[2];
  std::size_t reconnects = count_lines(c.bridge().log(), "reconnected to the server");
  std::size_t reconciliations = c.reconciliations();
  partition.cut(true);
  auto cut = clock_type::now();
  // Half the changes delete entries of the sync, half add new ones.
  std::string changed = work.path + "/changes.txt";
  {
    std::ofstream lines(changed);
    for (std::size_t i = 0; i < changes / 2; ++i) {
      u32 low = 0x0a800000 + static_cast<u32>(i) * 4;
      lines << "del 2 " << format_range(low, low + 3) << '\n';
    }
    for (std::size_t i = 0; i < changes - changes / 2; ++i) {
      u32 low = 0x0b000000 + static_cast<u32>(i) * 4;
      lines << "add 2 " << format_range(low, low + 3) << '\n';
    }
  }
  imported = run({veskorin, "fleet", "import", changed, "--server", url}, work.path);
  if (imported.status != 0) {
    std::cerr << imported.out;
    return 1;
  }
  std::set<std::pair<u32, u32>> after = bucket_list(client, bucket);
  std::this_thread::sleep_until(cut + std::chrono::seconds(seconds));
  partition.cut(false);
  auto opened = clock_type::now();
  if (!eventually([&] { return daemon_list(c.runtime_dir()) == after; }, 60s)) {
    std::set<std::pair<u32, u32>> held = daemon_list(c.runtime_dir());
    std::size_t extra = 0, missing = 0;
    for (const auto &range : held)
      extra += !after.contains(range);
    for (const auto &range : after)
      missing += !held.contains(range);
    std::cerr << fmt::format("router C holds {} entries, the bucket {}: {} extra, {} missing\n",
                             held.size(), after.size(), extra, missing)
              << c.bridge().log();
    return 1;
  }
  auto converged = clock_type::now();
  std::optional<clock_type::time_point> reconnected =
      logged_at(c.bridge().log(), "reconnected to the server", reconnects);
  std::optional<clock_type::time_point> reconciled =
      logged_at(c.bridge().log(), "info: reconciled lists", reconciliations);
  out.add(fmt::format("partition {} s, {} changes: records sent", seconds, changes),
          reconnected && reconciled ? ms_between(*reconnected, *reconciled) : -1, "ms",
          "<= 1000 ms after reconnection");
  out.add("partition: seen in status", reconnected ? ms_between(*reconnected, converged) : -1, "ms",
          "");
  out.add("partition: from the relay opening", ms_between(opened, converged), "ms", "");
  if (c.reconciliations() <= reconciliations)
    std::cerr << "router C converged without a reconciliation\n";
  kvStore_Destroy(bucket);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: veskorin_fleet_bench OUT.tsv (as root; see bench/fleet/run.sh)\n";
    return 1;
  }
  if (std::string missing = missing_means(); !missing.empty()) {
    std::cerr << missing << '\n';
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return run_bench(argv[1]);
}
