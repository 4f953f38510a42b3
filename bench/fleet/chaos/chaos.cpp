// The client side of the partition test (bench/fleet/chaos/run.sh), on the
// NATS client library alone: no bridge, no daemon.
//
//   init URL                          the bucket's stream, three replicas, direct gets allowed
//   write URLS PREFIX SECONDS LOG     random puts and deletes on PREFIX.k0..k(KEYS-1);
//                                     one JSON line per write, acknowledged or not
//   replica URL OUT                   every answer the replicas give: a direct get of every
//                                     key's last message, asked 12 times (any replica answers)
//   read URLS ROUNDS OUT              a full read (a watch of every key) and a get of every
//                                     key, ROUNDS times, each on a fresh connection
//   etcd-write ENDPOINTS PREFIX SECONDS LOG
//                                     the same writes to etcd, through its HTTP/JSON gateway
//   check STATE LOG...                acknowledged writes missing from STATE
//
// Keys are w1.k0 ... w2.k(KEYS-1); the writers own disjoint halves, so that
// each key's last acknowledged write is known without a clock.
#include <nats/nats.h>

#include <CLI/CLI.hpp>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;
using contents = std::map<std::string, std::string>;
constexpr const char *bucket = "chaos";
constexpr const char *stream = "KV_chaos";
constexpr int keys_per_writer = 100;

void require(natsStatus status, const std::string &what) {
  if (status != NATS_OK)
    throw std::runtime_error(what + ": " + natsStatus_GetText(status) + " " +
                             nats_GetLastError(nullptr));
}

struct connection {
  natsConnection *nc = nullptr;
  jsCtx *js = nullptr;
  kvStore *kv = nullptr;

  // Connects to the given servers only (the cluster's gossip of other
  // members is ignored, so that a reader of one replica stays on it).
  explicit connection(const std::vector<std::string> &urls, bool bind = true) {
    natsOptions *opts = nullptr;
    require(natsOptions_Create(&opts), "options");
    std::vector<const char *> servers;
    for (const auto &url : urls)
      servers.push_back(url.c_str());
    natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
    natsOptions_SetIgnoreDiscoveredServers(opts, true);
    natsOptions_SetTimeout(opts, 2000);
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 100);
    natsOptions_SetRetryOnFailedConnect(opts, true, nullptr, nullptr);
    natsStatus status = natsConnection_Connect(&nc, opts);
    natsOptions_Destroy(opts);
    require(status, "connecting");
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = 2000;
    require(natsConnection_JetStream(&js, nc, &jo), "JetStream context");
    if (bind)
      require(js_KeyValue(&kv, js, bucket), "binding the bucket");
  }
  connection(const connection &) = delete;
  connection &operator=(const connection &) = delete;
  ~connection() {
    if (kv)
      kvStore_Destroy(kv);
    if (js)
      jsCtx_Destroy(js);
    if (nc)
      natsConnection_Destroy(nc);
  }
};

std::vector<std::string> all_keys() {
  std::vector<std::string> keys;
  for (const char *writer : {"w1", "w2"})
    for (int k = 0; k < keys_per_writer; ++k)
      keys.push_back(std::string(writer) + ".k" + std::to_string(k));
  return keys;
}

// The stream as a key-value bucket makes it: one message per key kept,
// deletes as markers, plus direct gets so that every replica answers reads.
void init(const std::string &url) {
  connection c({url}, false);
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  const std::string subjects = std::string("$KV.") + bucket + ".>";
  const char *subject_list[] = {subjects.c_str()};
  cfg.Name = stream;
  cfg.Subjects = subject_list;
  cfg.SubjectsLen = 1;
  cfg.MaxMsgsPerSubject = 1;
  cfg.Discard = js_DiscardNew;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = 3;
  cfg.AllowRollup = true;
  cfg.DenyDelete = true;
  cfg.AllowDirect = true;
  cfg.Duplicates = 120LL * 1000 * 1000 * 1000;
  jsStreamInfo *info = nullptr;
  jsErrCode code{};
  require(js_AddStream(&info, c.js, &cfg, nullptr, &code), "creating the stream");
  jsStreamInfo_Destroy(info);
}

void write(const std::vector<std::string> &urls, const std::string &prefix, int seconds,
           const std::string &log_path) {
  connection c(urls);
  std::ofstream log(log_path);
  std::mt19937 random(std::hash<std::string>{}(prefix));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
    const std::string key = prefix + ".k" + std::to_string(random() % keys_per_writer);
    const bool put = random() % 10 < 7;
    const std::string value = prefix + "-" + std::to_string(n);
    uint64_t revision = 0;
    const auto start = std::chrono::steady_clock::now();
    const natsStatus status = put ? kvStore_PutString(&revision, c.kv, key.c_str(), value.c_str())
                                  : kvStore_Delete(c.kv, key.c_str());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    json line{{"key", key},
              {"op", put ? "put" : "del"},
              {"value", put ? value : ""},
              {"ok", status == NATS_OK},
              {"rev", revision},
              {"ms", ms}};
    if (status != NATS_OK)
      line["error"] = natsStatus_GetText(status);
    log << line.dump() << '\n' << std::flush;
    nats_Sleep(5);
  }
}

std::string base64(const std::string &text) {
  using namespace boost::archive::iterators;
  using encoder = base64_from_binary<transform_width<std::string::const_iterator, 6, 8>>;
  std::string out(encoder(text.begin()), encoder(text.end()));
  out.append((3 - text.size() % 3) % 3, '=');
  return out;
}

// One call of etcd's HTTP/JSON gateway ("host:port", a path under /v3/),
// given up after two seconds as the NATS writer's are; the answer's
// revision, or none when it failed.
std::optional<std::uint64_t> etcd_call(const std::string &endpoint, const std::string &path,
                                       const json &body, std::string &error) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  const auto colon = endpoint.rfind(':');
  http::request<http::string_body> request{http::verb::post, "/v3/" + path, 11};
  request.set(http::field::host, endpoint);
  request.set(http::field::content_type, "application/json");
  request.body() = body.dump();
  request.prepare_payload();
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  beast::error_code failure;
  // The stream's deadline holds for asynchronous operations only.
  stream.expires_after(std::chrono::seconds(2));
  try {
    stream.async_connect(
        resolver.resolve(endpoint.substr(0, colon), endpoint.substr(colon + 1)),
        [&](beast::error_code ec, const auto &) {
          if (ec) {
            failure = ec;
            return;
          }
          http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
            if (ec) {
              failure = ec;
              return;
            }
            http::async_read(stream, buffer, response,
                             [&](beast::error_code ec, std::size_t) { failure = ec; });
          });
        });
    io.run();
  } catch (const std::exception &e) {
    error = e.what();
    return std::nullopt;
  }
  if (failure) {
    error = failure == beast::error::timeout ? "Timeout" : failure.message();
    return std::nullopt;
  }
  const json answer = json::parse(response.body(), nullptr, false);
  if (response.result() != http::status::ok || answer.is_discarded() || answer.contains("error")) {
    error = answer.is_discarded() ? std::to_string(response.result_int()) : answer.dump();
    return std::nullopt;
  }
  return std::stoull(answer["header"]["revision"].get<std::string>());
}

// The NATS writer's writes, to etcd: the same keys, mix and pace; a failed
// write moves the writer to the next endpoint.
void etcd_write(const std::vector<std::string> &endpoints, const std::string &prefix, int seconds,
                const std::string &log_path) {
  std::ofstream log(log_path);
  std::mt19937 random(std::hash<std::string>{}(prefix));
  std::size_t at = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
    const std::string key = prefix + ".k" + std::to_string(random() % keys_per_writer);
    const bool put = random() % 10 < 7;
    const std::string value = prefix + "-" + std::to_string(n);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    const auto revision =
        put ? etcd_call(endpoints[at], "kv/put", {{"key", base64(key)}, {"value", base64(value)}},
                        error)
            : etcd_call(endpoints[at], "kv/deleterange", {{"key", base64(key)}}, error);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    json line{{"key", key},
              {"op", put ? "put" : "del"},
              {"value", put ? value : ""},
              {"ok", revision.has_value()},
              {"rev", revision.value_or(0)},
              {"ms", ms}};
    if (!revision) {
      line["error"] = error;
      at = (at + 1) % endpoints.size();
    }
    log << line.dump() << '\n' << std::flush;
    nats_Sleep(5);
  }
}

// The last message of a key as one replica holds it: a direct get goes to
// the replicas' queue group, and whichever replica takes it answers.
std::optional<std::string> direct_get(connection &c, const std::string &key, bool &failed) {
  const std::string subject = std::string("$KV.") + bucket + "." + key;
  jsDirectGetMsgOptions options{};
  options.LastBySubject = subject.c_str();
  natsMsg *msg = nullptr;
  const natsStatus status = js_DirectGetMsg(&msg, c.js, stream, nullptr, &options);
  if (status == NATS_NOT_FOUND)
    return std::nullopt;
  if (status != NATS_OK) {
    failed = true;
    return std::nullopt;
  }
  std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> owned(msg, natsMsg_Destroy);
  const char *operation = nullptr;
  if (natsMsgHeader_Get(msg, "KV-Operation", &operation) == NATS_OK)
    return std::nullopt;
  return std::string(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
}

// Every answer the replicas give for each key: each key asked `samples`
// times, so that each of three replicas answers at least once but with a
// chance of (2/3)^samples. A key's answers are its values, null where a
// replica has it deleted; keys that every answer has deleted are left out.
void replica(const std::string &url, int samples, const std::string &out) {
  connection c({url}, false);
  json entries = json::object();
  bool failed = false;
  for (const auto &key : all_keys()) {
    std::set<std::optional<std::string>> answers;
    for (int n = 0; n < samples; ++n)
      answers.insert(direct_get(c, key, failed));
    if (answers.size() == 1 && !*answers.begin())
      continue;
    json values = json::array();
    for (const auto &answer : answers)
      values.push_back(answer ? json(*answer) : json(nullptr));
    entries[key] = values;
  }
  std::ofstream(out) << json{{"server", url}, {"complete", !failed}, {"entries", entries}}.dump()
                     << '\n';
}

// Every live key through a watch of the whole bucket: an ordered consumer,
// which the stream's leader serves.
std::optional<contents> watched(connection &c) {
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  kvWatcher *watcher = nullptr;
  if (kvStore_WatchAll(&watcher, c.kv, &options) != NATS_OK)
    return std::nullopt;
  contents state;
  std::optional<contents> result;
  for (;;) {
    kvEntry *entry = nullptr;
    if (kvWatcher_Next(&entry, watcher, 2000) != NATS_OK)
      break;
    if (!entry) {
      result = state;
      break;
    }
    state[kvEntry_Key(entry)] = kvEntry_ValueString(entry);
    kvEntry_Destroy(entry);
  }
  kvWatcher_Destroy(watcher);
  return result;
}

std::optional<contents> got(connection &c) {
  contents state;
  for (const auto &key : all_keys()) {
    kvEntry *entry = nullptr;
    const natsStatus status = kvStore_Get(&entry, c.kv, key.c_str());
    if (status == NATS_NOT_FOUND)
      continue;
    if (status != NATS_OK)
      return std::nullopt;
    state[key] = kvEntry_ValueString(entry);
    kvEntry_Destroy(entry);
  }
  return state;
}

void read(const std::vector<std::string> &urls, int rounds, const std::string &out) {
  std::set<contents> watches, gets;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    connection c({urls[static_cast<std::size_t>(round) % urls.size()]});
    if (auto state = watched(c))
      watches.insert(*state);
    else
      ++failures;
    if (auto state = got(c))
      gets.insert(*state);
    else
      ++failures;
  }
  json answers = json::array();
  for (const auto &state : watches)
    answers.push_back(state.size());
  std::ofstream(out) << json{{"rounds", rounds},
                             {"failed", failures},
                             {"distinct_watch_answers", watches.size()},
                             {"distinct_get_answers", gets.size()},
                             {"distinct_answers_overall",
                              [&] {
                                std::set<contents> all = watches;
                                all.insert(gets.begin(), gets.end());
                                return all.size();
                              }()},
                             {"watch_answer_sizes", answers}}
                            .dump()
                     << '\n';
}

// A key's last acknowledged write is lost when an answer for it is
// neither that write nor a later one that may have been applied
// unacknowledged (one that timed out).
void check(const std::string &state_path, const std::vector<std::string> &logs) {
  const json state = json::parse(std::ifstream(state_path))["entries"];
  struct history {
    std::optional<json> acked;
    std::vector<json> after;
  };
  std::map<std::string, history> keys;
  // A request that found no server to take it was never applied: only a
  // write that timed out may have been.
  const std::string never_sent = natsStatus_GetText(NATS_NO_RESPONDERS);
  std::size_t acknowledged = 0, unacknowledged = 0, refused = 0;
  for (const auto &path : logs) {
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
      const json line = json::parse(text);
      auto &h = keys[line["key"].get<std::string>()];
      if (line["ok"].get<bool>()) {
        ++acknowledged;
        h.acked = line;
        h.after.clear();
      } else if (line.value("error", "") == never_sent) {
        ++refused;
      } else {
        ++unacknowledged;
        h.after.push_back(line);
      }
    }
  }
  const auto holds = [](const json &answer, const json &write) {
    return write["op"] == "del" ? answer.is_null() : answer == write["value"];
  };
  std::size_t lost = 0, resurrected = 0;
  for (const auto &[key, h] : keys) {
    const json answers = state.contains(key) ? state[key] : json::array({nullptr});
    bool explained = true;
    for (const auto &answer : answers) {
      bool this_one = h.acked ? holds(answer, *h.acked) : answer.is_null();
      for (const auto &write : h.after)
        this_one = this_one || holds(answer, write);
      explained = explained && this_one;
    }
    if (!explained)
      ++(h.acked ? lost : resurrected);
  }
  std::cout << json{{"acknowledged", acknowledged},
                    {"unacknowledged", unacknowledged + refused},
                    {"of_which_never_sent", refused},
                    {"keys_acknowledged_but_missing", lost},
                    {"keys_unexplained", resurrected}}
                   .dump()
            << '\n';
}

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"the partition test's client, on the NATS client library alone"};
  app.require_subcommand(1);
  std::string url, url_list, prefix, out, state;
  std::vector<std::string> urls, logs;
  int seconds = 0, rounds = 0;
  auto *init_cmd = app.add_subcommand("init", "create the bucket's stream");
  init_cmd->add_option("url", url)->required();
  auto *write_cmd = app.add_subcommand("write", "random puts and deletes");
  write_cmd->add_option("urls", url_list, "servers, comma-separated")->required();
  write_cmd->add_option("prefix", prefix)->required();
  write_cmd->add_option("seconds", seconds)->required();
  write_cmd->add_option("log", out)->required();
  auto *etcd_cmd = app.add_subcommand("etcd-write", "the same writes to etcd");
  etcd_cmd->add_option("endpoints", url_list, "host:port, comma-separated")->required();
  etcd_cmd->add_option("prefix", prefix)->required();
  etcd_cmd->add_option("seconds", seconds)->required();
  etcd_cmd->add_option("log", out)->required();
  auto *replica_cmd = app.add_subcommand("replica", "every answer the replicas give for each key");
  replica_cmd->add_option("url", url)->required();
  replica_cmd->add_option("--samples", rounds, "times each key is asked")->default_val(12);
  replica_cmd->add_option("out", out)->required();
  auto *read_cmd = app.add_subcommand("read", "repeated full reads");
  read_cmd->add_option("urls", url_list, "servers, comma-separated")->required();
  read_cmd->add_option("rounds", rounds)->required();
  read_cmd->add_option("out", out)->required();
  auto *check_cmd = app.add_subcommand("check", "acknowledged writes missing from a state");
  check_cmd->add_option("state", state)->required();
  check_cmd->add_option("logs", logs)->required();
  CLI11_PARSE(app, argc, argv);
  for (const auto part : url_list | std::views::split(','))
    urls.emplace_back(part.begin(), part.end());
  try {
    if (*init_cmd)
      init(url);
    else if (*write_cmd)
      write(urls, prefix, seconds, out);
    else if (*etcd_cmd)
      etcd_write(urls, prefix, seconds, out);
    else if (*replica_cmd)
      replica(url, rounds, out);
    else if (*read_cmd)
      read(urls, rounds, out);
    else
      check(state, logs);
  } catch (const std::exception &e) {
    std::cerr << "veskorin_chaos: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
