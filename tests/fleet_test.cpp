// The fleet end to end: three routers (veskorind in network namespaces of
// their own, each with its veskorin-bridge) on one JetStream server for
// the everyday cases, and on a three-node cluster (replicated bucket and
// stream) for the faults. After every step, every router's managed list
// must equal the bucket exactly: `veskorin status --save` against
// `veskorin fleet list`.
#include "fleet_bed.hpp"

#include "bridge/fleet_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>

namespace {

using namespace fleet_bed;
using ::testing::HasSubstr;

class fleet_test : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string missing = missing_means(); !missing.empty())
      GTEST_SKIP() << missing;
  }

  // Starts the servers (one, or a cluster of three), then three routers
  // whose bridges know every server.
  void start(std::size_t servers) {
    std::vector<int> ports, cluster_ports;
    for (std::size_t i = 0; i < servers; ++i) {
      ports.push_back(free_port());
      cluster_ports.push_back(servers > 1 ? free_port() : 0);
    }
    for (std::size_t i = 0; i < servers; ++i) {
      std::vector<int> routes;
      for (std::size_t j = 0; j < servers; ++j)
        if (j != i)
          routes.push_back(cluster_ports[j]);
      nodes_.push_back(std::make_unique<nats_node>(work_.path, "n" + std::to_string(i + 1),
                                                   ports[i], cluster_ports[i], routes));
    }
    for (auto &node : nodes_)
      ASSERT_TRUE(node->start()) << node->log();
    for (auto &node : nodes_)
      servers_ += (servers_.empty() ? "" : ",") + node->url();
    // The store is ready once the start lists went into the bucket (a
    // cluster first elects its leader).
    ASSERT_TRUE(eventually(
        [&] {
          return fleet({"import", lists_file}).status == 0;
        },
        30s))
        << fleet({"import", lists_file}).out;
    // A cluster just formed may not answer every request yet: the stream's
    // state is asked again until it does.
    if (servers > 1) {
      int replicas = -1;
      ASSERT_TRUE(eventually([&] { return (replicas = bucket_replicas()) >= 0; }, 20s))
          << "the cluster does not tell the bucket's replicas";
      ASSERT_EQ(replicas, 3) << "the cluster's bucket is not replicated on every node";
    }
    for (const char *name : {"A", "B", "C"})
      routers_.push_back(std::make_unique<router>(work_.path, name, servers_));
    for (auto &r : routers_) {
      ASSERT_TRUE(r->start_daemon()) << r->daemon().log();
      r->bridge_options(bridge_options_);
      r->start_bridge();
    }
    for (auto &r : routers_)
      ASSERT_TRUE(r->reconciled(0)) << r->bridge().log();
  }

  // The replicas of the lists' bucket, as the server has it.
  int bucket_replicas() {
    fleet::server_connection server;
    fleet::server_settings settings;
    settings.servers = fleet::split_list(servers_);
    std::string problem;
    if (server.connect(settings, nullptr, problem) != fleet::connect_failure::none)
      return -1;
    jsStreamInfo *info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&info, server.jetstream(), "KV_veskorin_lists", nullptr, &code) != NATS_OK)
      return -1;
    int replicas = static_cast<int>(info->Config->Replicas);
    jsStreamInfo_Destroy(info);
    return replicas;
  }

  result fleet(std::vector<std::string> words) {
    words.insert(words.begin(), {veskorin, "fleet"});
    words.insert(words.end(), {"--server", servers_});
    return run(words, work_.path);
  }

  // The bucket's entries of list 2 as control lines, sorted.
  std::vector<std::string> bucket() {
    result listed = fleet({"list", "2"});
    EXPECT_EQ(listed.status, 0) << listed.out;
    return control_lines(listed);
  }
  // The same, none while the cluster cannot answer within `timeout`
  // seconds.
  std::optional<std::vector<std::string>> bucket_now(const std::string &timeout = "5") {
    result listed = fleet({"list", "2", "--timeout", timeout});
    if (listed.status != 0)
      return std::nullopt;
    return control_lines(listed);
  }
  static std::vector<std::string> control_lines(const result &listed) {
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(listed.out))
      if (line.starts_with("add 2 "))
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Every router's managed list comes to equal the bucket. A cluster that
  // lost a node takes a while (its elections) before a watch that the
  // node served can be made again, and a reading of the bucket waits as
  // long as the routers' bridges do: each turn holds the router's list
  // against the last reading that answered, and the bucket is read again
  // (each reading bounded by its own deadline) only while they differ,
  // every second at most, so that a router that came to equal it is seen
  // at once, not a slow reading later. Only the test writes the bucket,
  // and its writes are acknowledged before the wait, so every reading
  // that answered shows them; one read again covers a node that answered
  // before it caught up.
  void expect_converged(const std::string &step, std::chrono::milliseconds limit = 10s) {
    std::optional<std::vector<std::string>> wanted;
    auto read_at = std::chrono::steady_clock::time_point{};
    auto refresh = [&] {
      if (std::chrono::steady_clock::now() - read_at < 1s)
        return;
      read_at = std::chrono::steady_clock::now();
      if (std::optional<std::vector<std::string>> now = bucket_now("3"))
        wanted = std::move(now);
    };
    for (auto &r : routers_) {
      std::vector<std::string> held;
      bool equal = eventually(
          [&] {
            held = r->managed();
            if (wanted && held == *wanted)
              return true;
            refresh();
            return wanted && held == *wanted;
          },
          limit);
      EXPECT_TRUE(equal) << step << ": router " << r->name() << " holds\n"
                         << ::testing::PrintToString(held) << "\nthe bucket\n"
                         << (wanted ? ::testing::PrintToString(*wanted)
                                    : std::string("(no reading answered)"))
                         << "\nits bridge's log:\n"
                         << r->bridge().log();
    }
  }

  router &at(std::size_t i) { return *routers_[i]; }

  // Removes every message of `entry`'s key from the lists' bucket (a
  // delete marker, and with it every trace of the delete).
  std::string purge_key(const fleet::shared_entry &entry) {
    fleet::server_connection server;
    fleet::server_settings settings;
    settings.servers = fleet::split_list(servers_);
    std::string problem;
    if (server.connect(settings, nullptr, problem) != fleet::connect_failure::none)
      return problem;
    std::string subject = "$KV.veskorin_lists." + fleet::entry_key(entry);
    jsOptions options;
    jsOptions_Init(&options);
    options.Stream.Purge.Subject = subject.c_str();
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_PurgeStream(server.jetstream(), "KV_veskorin_lists", &options, &code);
    return s == NATS_OK ? "" : fleet::error_text(s);
  }

  // The health `router`'s bridge wrote last; an empty object when none.
  nlohmann::ordered_json health_of(const std::string &router) {
    fleet::server_connection server;
    fleet::server_settings settings;
    settings.servers = fleet::split_list(servers_);
    std::string problem;
    if (server.connect(settings, nullptr, problem) != fleet::connect_failure::none)
      return nlohmann::ordered_json::object();
    kvStore *routers = fleet::open_bucket(server, "veskorin_routers", 0, problem);
    if (!routers)
      return nlohmann::ordered_json::object();
    kvEntry *entry = nullptr;
    nlohmann::ordered_json health = nlohmann::ordered_json::object();
    if (kvStore_Get(&entry, routers, router.c_str()) == NATS_OK && entry) {
      health = nlohmann::ordered_json::parse(kvEntry_ValueString(entry), nullptr, false);
      kvEntry_Destroy(entry);
    }
    kvStore_Destroy(routers);
    return health.is_object() ? health : nlohmann::ordered_json::object();
  }

  // Deletes every consumer of `stream`, as a server that lost them would.
  std::string delete_consumers(const std::string &stream) {
    fleet::server_connection server;
    fleet::server_settings settings;
    settings.servers = fleet::split_list(servers_);
    std::string problem;
    if (server.connect(settings, nullptr, problem) != fleet::connect_failure::none)
      return problem;
    jsConsumerNamesList *names = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (natsStatus s = js_ConsumerNames(&names, server.jetstream(), stream.c_str(), nullptr, &code);
        s != NATS_OK)
      return fleet::error_text(s);
    for (int i = 0; i < names->Count && problem.empty(); ++i)
      if (natsStatus s =
              js_DeleteConsumer(server.jetstream(), stream.c_str(), names->List[i], nullptr, &code);
          s != NATS_OK)
        problem = fleet::error_text(s);
    jsConsumerNamesList_Destroy(names);
    return problem;
  }

  // The addresses of the ADD records the events stream holds from
  // `router`.
  std::set<std::string> learned_on(const std::string &router) {
    std::set<std::string> lows;
    fleet::server_connection server;
    fleet::server_settings settings;
    settings.servers = fleet::split_list(servers_);
    std::string problem;
    if (server.connect(settings, nullptr, problem) != fleet::connect_failure::none)
      return lows;
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Ordered = true;
    natsSubscription *subscription = nullptr;
    std::string subject = "veskorin.events." + router + ".>";
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_SubscribeSync(&subscription, server.jetstream(), subject.c_str(), nullptr, &options,
                         &code) != NATS_OK)
      return lows;
    for (;;) {
      natsMsg *message = nullptr;
      if (natsSubscription_NextMsg(&message, subscription, 1000) != NATS_OK)
        break;
      std::string payload(natsMsg_GetData(message),
                          static_cast<std::size_t>(natsMsg_GetDataLength(message)));
      natsMsg_Destroy(message);
      std::string low = "\"low\":\"";
      if (auto at = payload.find(low); at != std::string::npos)
        lows.insert(payload.substr(at + low.size(),
                                   payload.find('"', at + low.size()) - (at + low.size())));
    }
    natsSubscription_Destroy(subscription);
    return lows;
  }

  std::vector<std::string> bridge_options_;
  temp_dir work_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::vector<std::unique_ptr<nats_node>> nodes_;
  std::vector<std::unique_ptr<router>> routers_;
  std::string servers_;
};

const std::string blocked = "add 2 10.66.0.0/16";

TEST_F(fleet_test, add_and_del_reach_every_router) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  expect_converged("start");
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16", "10.67.0.1", "--comment", "scanner"}).status, 0);
  EXPECT_THAT(bucket(), ::testing::Contains(blocked));
  expect_converged("add");
  // What the bucket holds of a list reads as what a router saves of it.
  EXPECT_EQ(fleet({"list", "2"}).out,
            run({veskorin, "save", "2", "--runtime-dir", at(0).runtime_dir()}, work_.path).out);
  ASSERT_EQ(fleet({"test", "2", "10.66.3.4"}).status, 0);
  ASSERT_EQ(fleet({"del", "2", "10.66.0.0/16", "198.51.100.7"}).status, 0);
  EXPECT_EQ(fleet({"test", "2", "10.66.3.4"}).status, 1);
  EXPECT_THAT(bucket(), ::testing::Not(::testing::Contains(blocked)));
  expect_converged("del");
  // Every bridge reports itself in sync.
  EXPECT_TRUE(eventually([&] {
    std::string routers = fleet({"routers", "--format", "json"}).out;
    std::size_t in_sync = 0;
    for (const std::string &line : lines_of(routers))
      in_sync += line.find("\"in_sync\":true") != std::string::npos;
    return in_sync == 3;
  })) << fleet({"routers"}).out;
}

TEST_F(fleet_test, a_record_the_module_refuses_is_logged_counted_and_not_held) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16"}).status, 0);
  expect_converged("add");
  // Removed by hand behind the bridge's back: its DEL is refused.
  ASSERT_EQ(run({veskorin, "ctl", "del", "2", "10.66.0.0/16", "--runtime-dir", at(0).runtime_dir()},
                work_.path)
                .status,
            0);
  ASSERT_EQ(fleet({"del", "2", "10.66.0.0/16"}).status, 0);
  EXPECT_TRUE(eventually(
      [&] {
        for (const std::string &line : lines_of(fleet({"routers", "--format", "json"}).out))
          if (line.find("\"router\":\"A\"") != std::string::npos)
            return line.find("\"records_refused\":1") != std::string::npos;
        return false;
      },
      15s))
      << fleet({"routers", "--format", "json"}).out;
  EXPECT_THAT(at(0).bridge().log(),
              HasSubstr("and refused 1, the first 'del 2 10.66.0.0-10.66.255.255'"));
  expect_converged("refused del");
  // The range is not taken as held: putting it again sends it again.
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16"}).status, 0);
  expect_converged("added again");
}

// What the bridge applied is held against the bucket and the daemon: an
// entry added by hand to a managed list, and a value gone from the
// bucket without a trace in the watch (as from a replica that parted
// with the same last revision), are both found and repaired.
TEST_F(fleet_test, digest_checks_repair_what_no_update_shows) {
  bridge_options_ = {"--check-interval", "0.3"};
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16", "10.67.0.1"}).status, 0);
  expect_converged("add");
  ASSERT_EQ(run({veskorin, "ctl", "add", "2", "10.99.0.1", "--runtime-dir", at(0).runtime_dir()},
                work_.path)
                .status,
            0);
  expect_converged("by hand", 5s);
  EXPECT_THAT(at(0).bridge().log(), HasSubstr("list 2: the daemon holds"));
  // The key's messages purged from the bucket's stream: the bucket no
  // longer holds the entry, and no watch is told.
  ASSERT_EQ(purge_key({.list = 2, .low = 0x0a430001, .high = 0x0a430001}), "");
  EXPECT_THAT(bucket(), ::testing::Not(::testing::Contains("add 2 10.67.0.1")));
  expect_converged("value gone", 5s);
  for (auto &r : routers_)
    EXPECT_THAT(r->bridge().log(), HasSubstr("list 2: the bucket holds")) << r->name();
  // Each router's digest equals the bucket's once its health tells.
  result checked;
  EXPECT_TRUE(eventually([&] { return (checked = fleet({"check"})).status == 0; }, 15s))
      << checked.out;
  EXPECT_THAT(checked.out, HasSubstr("every router of 3 equals the bucket"));
  EXPECT_THAT(fleet({"routers"}).out, HasSubstr("2=" + std::to_string(bucket().size()) + ":"));
  // A router that stopped applying differs from then on.
  ASSERT_EQ(at(1).bridge().stop(SIGTERM), 0);
  ASSERT_EQ(fleet({"add", "2", "10.68.0.1"}).status, 0);
  EXPECT_TRUE(eventually(
      [&] {
        checked = fleet({"check"});
        return checked.status == 1 &&
               checked.out.find("1 of 3 routers differ") != std::string::npos;
      },
      15s))
      << checked.out;
  EXPECT_THAT(checked.out, HasSubstr("router B list 2: differs"));
}

// A bridge started before its daemon waits for it.
TEST_F(fleet_test, bridge_started_before_its_daemon_waits_for_it) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  router d(work_.path, "D", servers_);
  d.start_bridge();
  ASSERT_TRUE(eventually([&] {
    return d.bridge().log().find("waiting for it") != std::string::npos;
  })) << d.bridge().log();
  EXPECT_TRUE(d.bridge().running());
  ASSERT_TRUE(d.start_daemon()) << d.daemon().log();
  ASSERT_TRUE(d.reconciled(0)) << d.bridge().log();
  EXPECT_EQ(d.managed(), bucket());
}

// A second bridge with a router's name already in use is refused; one
// restarted after its predecessor ended is not.
TEST_F(fleet_test, a_router_name_in_use_is_refused) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  router d(work_.path, "D", servers_);
  ASSERT_TRUE(d.start_daemon()) << d.daemon().log();
  result second = run({bridge_program, "--server", servers_, "--router", "A", "--lists", "2",
                       "--runtime-dir", d.runtime_dir()},
                      work_.path);
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_THAT(second.out, HasSubstr("router A: another bridge"));
  std::size_t seen = at(0).reconciliations();
  ASSERT_EQ(at(0).bridge().stop(SIGTERM), 0);
  at(0).start_bridge();
  EXPECT_TRUE(at(0).reconciled(seen)) << at(0).bridge().log();
}

// A watch whose consumer the server no longer has hears nothing, on a
// bucket that does not change as on one that does: the heartbeats that
// stop tell the bridge, which reads on from the last revision it applied.
TEST_F(fleet_test, a_watch_whose_consumer_went_away_is_told_by_its_heartbeats) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  expect_converged("start");
  std::vector<std::size_t> seen;
  for (auto &r : routers_)
    seen.push_back(r->reconciliations());
  ASSERT_EQ(delete_consumers("KV_veskorin_lists"), "");
  for (std::size_t i = 0; i < routers_.size(); ++i) {
    EXPECT_TRUE(eventually(
        [&] {
          return routers_[i]->bridge().log().find("missed the server's heartbeats") !=
                 std::string::npos;
        },
        15s))
        << routers_[i]->bridge().log();
    EXPECT_TRUE(routers_[i]->reconciled(seen[i])) << routers_[i]->bridge().log();
  }
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16"}).status, 0);
  expect_converged("after the watches were made again");
}

// A bridge that reads nothing (stopped) while its router learns fast: the
// daemon drops whole datagrams for it, and says how many in its metrics,
// by the bridge's process, as the bridge's health does once it goes on.
TEST_F(fleet_test, datagrams_the_daemon_dropped_for_a_bridge_show_in_its_metrics) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  router &a = at(0);
  ASSERT_EQ(a.inside({"iptables", "-A", "INPUT", "-p", "udp", "-j", "NFQUEUE", "--queue-num", "0",
                      "--queue-bypass"})
                .status,
            0);
  a.bridge().signal(SIGSTOP);
  // 20000 senders, each its own address of 127/8: about 400 full
  // datagrams of learned records, past what the stopped bridge's socket
  // and the daemon's queue for it (256 datagrams) hold.
  result sent = a.inside({"python3", "-c",
                          "import socket\n"
                          "for i in range(20000):\n"
                          "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                          "    s.bind(('127.1.%d.%d' % (i // 250, i % 250 + 1), 0))\n"
                          "    s.sendto(b'x', ('127.0.0.1', 9))\n"
                          "    s.close()\n"});
  ASSERT_EQ(sent.status, 0) << sent.out;
  const std::string line =
      "veskorin_listener_peer_dropped_datagrams{pid=\"" + std::to_string(a.bridge().pid()) + "\"";
  auto dropped_now = [&] {
    std::uint64_t dropped = 0;
    result metrics =
        a.inside({veskorin, "status", "--format", "prometheus", "--runtime-dir", a.runtime_dir()});
    for (const std::string &text : lines_of(metrics.out))
      if (text.starts_with(line))
        dropped = std::stoull(text.substr(text.rfind(' ') + 1));
    return dropped;
  };
  EXPECT_TRUE(eventually([&] { return dropped_now() > 0; })) << a.daemon().log();
  a.bridge().signal(SIGCONT);
  // The bridge's health, written every 5 s, tells the same count once the
  // last of the learning has been passed on or dropped.
  std::uint64_t dropped = 0;
  EXPECT_TRUE(eventually(
      [&] {
        dropped = dropped_now();
        return dropped > 0 && health_of("A").value("daemon_dropped", std::uint64_t{0}) == dropped;
      },
      15s))
      << health_of("A").dump() << " against " << dropped;
}

TEST_F(fleet_test, stopped_bridge_catches_up_exactly) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_EQ(at(1).bridge().stop(SIGTERM), 0) << at(1).bridge().log();
  std::vector<std::string> before = at(1).managed();
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16", "10.70.0.0-10.70.0.9"}).status, 0);
  ASSERT_EQ(fleet({"del", "2", "10.70.0.0-10.70.0.9", "192.0.2.0/24"}).status, 0);
  ASSERT_EQ(fleet({"add", "2", "10.71.0.1"}).status, 0);
  // A static entry added by hand to a managed list goes at the next
  // reconciliation.
  ASSERT_EQ(run({veskorin, "ctl", "add", "2", "10.99.0.1", "--runtime-dir", at(1).runtime_dir()},
                work_.path)
                .status,
            0);
  EXPECT_EQ(at(0).managed(), bucket());
  EXPECT_NE(at(1).managed(), bucket());
  std::size_t seen = at(1).reconciliations();
  at(1).start_bridge();
  ASSERT_TRUE(at(1).reconciled(seen)) << at(1).bridge().log();
  expect_converged("bridge back");
}

TEST_F(fleet_test, killed_daemon_is_reconciled) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16"}).status, 0);
  ASSERT_EQ(fleet({"del", "2", "198.51.100.7"}).status, 0);
  expect_converged("before");
  std::size_t seen = at(2).reconciliations();
  at(2).daemon().stop(SIGKILL);
  // Restarted, the daemon holds its start lists again, not the bucket.
  ASSERT_TRUE(at(2).start_daemon()) << at(2).daemon().log();
  ASSERT_TRUE(at(2).reconciled(seen)) << at(2).bridge().log();
  expect_converged("daemon restarted");
  EXPECT_THAT(at(2).bridge().log(), HasSubstr("the daemon went away"));
}

// With one full reading allowed in a row and one more every 10 s, a
// daemon restarted right after the bridge's first reading is read whole
// again only once the next is allowed, and the bridge says why it waits.
TEST_F(fleet_test, a_full_reading_beyond_the_burst_waits_its_turn) {
  bridge_options_ = {"--full-read-delay", "0", "--full-read-burst", "1", "--full-read-every", "10"};
  ASSERT_NO_FATAL_FAILURE(start(1));
  router &c = at(2);
  std::size_t seen = c.reconciliations();
  c.daemon().stop(SIGKILL);
  ASSERT_TRUE(c.start_daemon()) << c.daemon().log();
  ASSERT_TRUE(c.reconciled(seen, 30s)) << c.bridge().log();
  EXPECT_THAT(c.bridge().log(),
              HasSubstr("the full readings allowed in a row (1) are used; the next in"));
  expect_converged("daemon restarted");
}

TEST_F(fleet_test, duplicated_and_redelivered_updates_change_nothing) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16"}).status, 0);
  expect_converged("add");
  std::vector<std::size_t> datagrams;
  for (auto &r : routers_)
    datagrams.push_back(r->control_datagrams());
  // The same put again, and one with another comment: no datagram.
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16"}).status, 0);
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16", "--comment", "again"}).status, 0);
  // A bridge that starts again gets every value redelivered: nothing to do.
  std::size_t seen = at(0).reconciliations();
  at(0).bridge().stop(SIGTERM);
  at(0).start_bridge();
  ASSERT_TRUE(at(0).reconciled(seen)) << at(0).bridge().log();
  std::string log = at(0).bridge().log();
  std::size_t idle = 0;
  for (std::size_t at = log.find("0 added, 0 deleted"); at != std::string::npos;
       at = log.find("0 added, 0 deleted", at + 1))
    idle++;
  EXPECT_EQ(idle, at(0).reconciliations()) << log;
  // A later change still goes through, after the duplicates.
  ASSERT_EQ(fleet({"add", "2", "10.67.0.1"}).status, 0);
  expect_converged("after the duplicates");
  for (std::size_t i = 0; i < routers_.size(); ++i)
    EXPECT_EQ(routers_[i]->control_datagrams(), datagrams[i] + 1) << routers_[i]->name();
}

// Router C's bridge cut off from the server (through a relay) while the
// bucket changes. Back, it reads only the updates after the revision it
// had applied; where that cannot be exact (delete markers purged meanwhile
// leave no trace of a delete) or the daemon restarted, it reads both sides
// whole. Either way every router ends equal to the bucket.
TEST_F(fleet_test, partition_reads_changes_or_all) {
  struct partition_case {
    const char *name;
    bool purge_markers;
    bool restart_daemon;
    const char *logged;
  };
  const partition_case cases[] = {
      {"changes only", false, false, "with bucket veskorin_lists from revision"},
      {"a delete's marker purged", true, false, "keys of the"},
      {"daemon restarted", false, true, "with bucket veskorin_lists: "},
  };
  ASSERT_NO_FATAL_FAILURE(start(1));
  relay partition(free_port(), nodes_[0]->port());
  router &c = at(2);
  std::size_t seen = c.reconciliations();
  c.bridge().stop(SIGTERM);
  c.start_bridge("nats://127.0.0.1:" + std::to_string(partition.port()));
  ASSERT_TRUE(c.reconciled(seen)) << c.bridge().log();
  int step = 0;
  for (const partition_case &test : cases) {
    SCOPED_TRACE(test.name);
    std::string log = c.bridge().log();
    std::size_t losses = count_of(log, "connection to the server was lost");
    std::size_t logged = count_of(log, test.logged);
    partition.cut(true);
    ASSERT_TRUE(eventually([&] {
      return count_of(c.bridge().log(), "connection to the server was lost") > losses;
    })) << c.bridge().log();
    std::string previous =
        step == 0 ? "192.0.2.0/24" : "10.80." + std::to_string(step - 1) + ".0/24";
    ASSERT_EQ(fleet({"del", "2", previous}).status, 0);
    // The delete's marker gone, the updates after the last revision
    // applied do not show it.
    if (test.purge_markers) {
      u32 low = 0x0a500000 + static_cast<u32>(step - 1) * 0x100;
      ASSERT_EQ(purge_key({.list = 2, .low = low, .high = low + 0xff}), "");
    }
    std::string added = "10.80." + std::to_string(step) + ".0/24";
    ASSERT_EQ(fleet({"add", "2", added, "10.81.0." + std::to_string(step)}).status, 0);
    if (test.restart_daemon) {
      c.daemon().stop(SIGKILL);
      ASSERT_TRUE(c.start_daemon()) << c.daemon().log();
    }
    partition.cut(false);
    ASSERT_TRUE(eventually([&] { return count_of(c.bridge().log(), test.logged) > logged; }))
        << c.bridge().log();
    expect_converged(test.name);
    // Whichever way it caught up, the bridge follows the bucket again.
    ASSERT_EQ(fleet({"add", "2", "10.82.0." + std::to_string(step)}).status, 0);
    expect_converged(std::string(test.name) + ", then followed");
    step++;
  }
}

// An import far larger than the window of publishes in flight goes in
// whole (into a list no bridge manages, so that only the bucket is read).
TEST_F(fleet_test, a_large_import_is_flow_controlled) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  std::string file = work_.path + "/large.txt";
  {
    std::ofstream out(file);
    for (u32 i = 0; i < 100000; ++i)
      out << "add 5 10." << (i >> 16) << "." << ((i >> 8) & 0xff) << "." << (i & 0xff) << "\n";
  }
  result imported = fleet({"import", file});
  EXPECT_EQ(imported.status, 0) << imported.out;
  EXPECT_THAT(imported.out, HasSubstr("imported 100000 lines"));
  result listed = fleet({"list", "5", "--timeout", "60"});
  EXPECT_EQ(count_of(listed.out, "add 5 "), 100000u);
}

TEST_F(fleet_test, malformed_entries_are_skipped_and_logged) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  fleet::server_connection server;
  std::string problem;
  fleet::server_settings settings;
  settings.servers = {servers_};
  ASSERT_EQ(server.connect(settings, nullptr, problem), fleet::connect_failure::none) << problem;
  kvStore *bucket_store = fleet::open_bucket(server, "veskorin_lists", 0, problem);
  ASSERT_NE(bucket_store, nullptr) << problem;
  struct bad {
    const char *key, *value;
  };
  const bad entries[] = {
      {"2.0a420000-0a4200zz", "{}"},          // not hex
      {"2.0A420000-0A4200FF", "{}"},          // not lowercase: another key of a range
      {"2.0a4200ff-0a420000", "{}"},          // backwards
      {"2.0a420000", "{}"},                   // no high end
      {"2.0a430000-0a4300ff", "not json"},    // a value that is not JSON
      {"2.0a440000-0a4400ff", "{\"by\": 7}"}, // a field of the wrong type
  };
  for (const bad &entry : entries)
    ASSERT_EQ(kvStore_PutString(nullptr, bucket_store, entry.key, entry.value), NATS_OK)
        << entry.key;
  // A sound entry after them is applied.
  ASSERT_EQ(kvStore_PutString(nullptr, bucket_store, "2.0a450000-0a4500ff", "{}"), NATS_OK);
  kvStore_Destroy(bucket_store);
  expect_converged("after the malformed entries");
  EXPECT_THAT(at(0).managed(), ::testing::Contains("add 2 10.69.0.0/24"));
  for (auto &r : routers_)
    for (const bad &entry : entries)
      EXPECT_THAT(r->bridge().log(), HasSubstr(std::string("key ") + entry.key))
          << r->name() << " did not log the skipped key";
  // A router that comes later skips them too.
  std::size_t seen = at(1).reconciliations();
  at(1).bridge().stop(SIGTERM);
  at(1).start_bridge();
  ASSERT_TRUE(at(1).reconciled(seen));
  expect_converged("bridge restarted");
}

TEST_F(fleet_test, learning_on_one_router_shows_in_the_fleet_monitor) {
  ASSERT_NO_FATAL_FAILURE(start(1));
  // Router B queues its UDP input to its daemon, whose rules learn every
  // UDP sender into list 1.
  ASSERT_EQ(at(1)
                .inside({"iptables", "-A", "INPUT", "-p", "udp", "-j", "NFQUEUE", "--queue-num",
                         "0", "--queue-bypass"})
                .status,
            0);
  std::string log = work_.path + "/monitor.log";
  child monitor({veskorin, "fleet", "monitor", "--server", servers_}, log);
  ASSERT_TRUE(eventually([&] { return read_text(log).find("watching") != std::string::npos; }))
      << read_text(log);
  ASSERT_EQ(at(1).inside({"bash", "-c", "echo learned > /dev/udp/127.0.0.1/9"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    return read_text(log).find("router B: add list 1 127.0.0.1") != std::string::npos;
  })) << read_text(log)
      << at(1).daemon().log() << at(1).bridge().log();
  // The router is the one the subject names, whatever the payload says.
  fleet::server_connection server;
  fleet::server_settings settings;
  settings.servers = {servers_};
  std::string problem;
  ASSERT_EQ(server.connect(settings, nullptr, problem), fleet::connect_failure::none) << problem;
  ASSERT_EQ(natsConnection_PublishString(server.nats(), "veskorin.events.C.1",
                                         R"({"router":"B","time":"t","op":"add","list":1,)"
                                         R"("low":"10.1.1.1","high":"10.1.1.1","expiry":0})"),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(server.nats()), NATS_OK);
  EXPECT_TRUE(eventually([&] {
    return read_text(log).find("router C: add list 1 10.1.1.1") != std::string::npos;
  })) << read_text(log);
  EXPECT_EQ(monitor.stop(SIGINT), 0);
}

TEST_F(fleet_test, bridge_refuses_what_only_the_user_can_fix) {
  int port = free_port();
  nats_node secured(work_.path, "secured", port, 0, {});
  secured.add_arguments({"--user", "router", "--pass", "right"});
  ASSERT_TRUE(secured.start()) << secured.log();
  int plain_port = free_port();
  child plain({nats_server, "-a", "127.0.0.1", "-p", std::to_string(plain_port)},
              work_.path + "/plain.log");
  ASSERT_TRUE(eventually([&] { return port_answers(plain_port); })) << plain.log();
  const std::string plain_url = "nats://127.0.0.1:" + std::to_string(plain_port);
  result listed = run({veskorin, "fleet", "list", "--server", plain_url}, work_.path);
  EXPECT_EQ(listed.status, 2) << listed.out;
  EXPECT_THAT(listed.out, HasSubstr("runs without JetStream"));
  router a(work_.path, "A", secured.url());
  ASSERT_TRUE(a.start_daemon()) << a.daemon().log();
  std::string wrong = work_.path + "/wrong";
  std::ofstream(wrong) << "wrong\n";
  fs::permissions(wrong, fs::perms::owner_read | fs::perms::owner_write);
  struct refused {
    std::vector<std::string> args;
    std::string says;
  };
  const std::string dir = a.runtime_dir();
  const refused cases[] = {
      {{"--server", "http://127.0.0.1:1"}, "the scheme must be nats:// or tls://"},
      {{"--server", "nats://127.0.0.1:99999"}, "the port must be a number"},
      {{"--server", secured.url(), "--user", "router", "--password-file", wrong},
       "refused the credentials"},
      {{"--server", secured.url(), "--router", "a.b"}, "a router's name"},
      {{"--server", plain_url}, "runs without JetStream"},
  };
  for (const refused &c : cases) {
    std::vector<std::string> args{bridge_program, "--lists", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const char *option : {"--router", "--runtime-dir"})
      if (std::find(c.args.begin(), c.args.end(), option) == c.args.end())
        args.insert(args.end(), {option, option == std::string("--router") ? "A" : dir});
    result ran = run(args, work_.path);
    EXPECT_EQ(ran.status, 1) << ran.out;
    EXPECT_THAT(ran.out, HasSubstr(c.says));
    EXPECT_THAT(ran.out, ::testing::Not(HasSubstr("wrong\n"))) << "the password was shown";
  }
}

TEST_F(fleet_test, one_cluster_node_killed_changes_still_reach_every_router) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  expect_converged("start");
  nodes_[1]->kill();
  // The cluster may take its time to elect new leaders on a busy machine.
  result added = fleet({"add", "2", "10.66.0.0/16", "--timeout", "40"});
  ASSERT_EQ(added.status, 0) << added.out;
  ASSERT_EQ(fleet({"del", "2", "192.0.2.0/24", "--timeout", "40"}).status, 0);
  expect_converged("one node down", 40s);
  ASSERT_TRUE(nodes_[1]->start()) << nodes_[1]->log();
  ASSERT_EQ(fleet({"add", "2", "10.67.0.1"}).status, 0);
  expect_converged("node back", 40s);
}

// The whole cluster down: each daemon filters on with its lists, and what
// router B learns meanwhile reaches the events stream once the cluster is
// back, though the stream has no leader for a while after the bridge
// reconnected.
// Two nodes of three answer nothing: the third has no quorum, and every
// command ends by its deadline rather than waiting on retries.
TEST_F(fleet_test, commands_keep_their_deadline_without_a_quorum) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  nodes_[1]->pause();
  nodes_[2]->pause();
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"add", "2", "10.66.0.0/16"}, {"list", "2"}, {"check"}, {"routers"}}) {
    words.insert(words.begin(), {veskorin, "fleet"});
    words.insert(words.end(), {"--server", nodes_[0]->url(), "--timeout", "1"});
    auto began = std::chrono::steady_clock::now();
    result ran = run(words, work_.path);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(ran.status, 2) << words[2] << ": " << ran.out;
    // The deadline, with room for a slow machine; the retries alone would
    // take half a minute.
    EXPECT_LT(took, 6s) << words[2] << ": " << ran.out;
  }
  nodes_[1]->resume();
  nodes_[2]->resume();
}

TEST_F(fleet_test, whole_cluster_down_routers_keep_filtering_and_reconcile) {
  ASSERT_NO_FATAL_FAILURE(start(3));
  ASSERT_EQ(fleet({"add", "2", "10.66.0.0/16"}).status, 0);
  expect_converged("before");
  router &b = at(1);
  ASSERT_EQ(b.inside({"iptables", "-A", "INPUT", "-p", "udp", "-j", "NFQUEUE", "--queue-num", "0",
                      "--queue-bypass"})
                .status,
            0);
  std::vector<std::vector<std::string>> held;
  std::vector<std::size_t> seen;
  for (auto &r : routers_) {
    held.push_back(r->managed());
    seen.push_back(r->reconciliations());
  }
  for (auto &node : nodes_)
    node->kill();
  for (auto &r : routers_)
    ASSERT_TRUE(eventually([&] {
      return r->bridge().log().find("connection to the server was lost") != std::string::npos;
    })) << r->bridge().log();
  const std::vector<std::string> learned{"10.9.0.1", "10.9.0.2", "10.9.0.3"};
  for (const std::string &address : learned) {
    ASSERT_EQ(b.inside({"ip", "addr", "add", address + "/32", "dev", "lo"}).status, 0);
    ASSERT_EQ(b.inside({"bash", "-c", "echo x > /dev/udp/" + address + "/9"}).status, 0);
  }
  // Learned by the daemon and taken by the bridge, with no server.
  ASSERT_TRUE(eventually([&] {
    std::string status =
        b.inside({veskorin, "status", "--runtime-dir", b.runtime_dir(), "--format", "json"}).out;
    return count_of(status, "\"dynamic\":true") >= learned.size() &&
           status.find("\"queued\":0") != std::string::npos;
  })) << b.daemon().log();
  for (std::size_t i = 0; i < routers_.size(); ++i) {
    EXPECT_TRUE(routers_[i]->daemon().running());
    EXPECT_TRUE(routers_[i]->bridge().running());
    EXPECT_EQ(routers_[i]->managed(), held[i]);
  }
  for (auto &node : nodes_)
    ASSERT_TRUE(node->start()) << node->log();
  for (std::size_t i = 0; i < routers_.size(); ++i)
    EXPECT_TRUE(routers_[i]->reconciled(seen[i], 30s)) << routers_[i]->bridge().log();
  ASSERT_TRUE(eventually([&] { return fleet({"add", "2", "10.67.0.1"}).status == 0; }, 30s));
  expect_converged("cluster back", 40s);
  std::set<std::string> stored;
  EXPECT_TRUE(eventually(
      [&] {
        stored = learned_on("B");
        return std::includes(stored.begin(), stored.end(), learned.begin(), learned.end());
      },
      30s))
      << ::testing::PrintToString(stored) << b.bridge().log();
}

} // namespace
