// The connection to the fleet's server (a NATS server or cluster with
// JetStream): its settings as the bridge and `veskorin fleet` take them,
// the connection itself, and the buckets and stream the fleet keeps there,
// made when missing with as many replicas as the servers offer, up to 3.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

struct server_settings {
  std::vector<std::string> servers; // nats://HOST:PORT, tls://HOST:PORT or HOST[:PORT]
  std::string creds;                // a credentials file (JWT and NKey seed)
  std::string user;
  std::string password_file; // the password's first line; never logged
  std::string tls_ca;        // the CA that signs the servers' certificates
  // This client's certificate (its chain, PEM) and its key, for servers
  // that verify their clients; the key file must be the owner's alone.
  std::string tls_cert;
  std::string tls_key;
  std::string name; // the connection's name, as the server shows it
  // The prefix of the subjects the server's replies come to; a router's
  // own (router_inbox), so that its permissions need not let it read the
  // replies of others. Empty: the client's default.
  std::string inbox_prefix;
  // How long one request waits for its answer (0: the client's 5 s).
  std::int64_t request_wait_ms = 0;
};

// A deadline for every request of this process from now on: reads and
// retries stop at it, so that a command never waits past it. The bridge
// sets none.
void limit_requests_to(std::chrono::milliseconds limit);
// Whether a request that failed for the `attempt`th time is tried again:
// until the deadline when there is one, else up to `bound` times.
[[nodiscard]] bool may_retry(int attempt, int bound);

// "_INBOX_ROUTER": the reply subjects of one router.
[[nodiscard]] std::string router_inbox(const std::string &router);

// "" when the settings can be used, otherwise what is wrong with them.
[[nodiscard]] std::string check_settings(const server_settings &settings);

// "a,b" -> {"a", "b"}, each trimmed; empty pieces dropped.
[[nodiscard]] std::vector<std::string> split_list(const std::string &text);

// What a failed connection attempt was: worth trying again later, or a
// fault only the user can fix.
enum class connect_failure { none, unreachable, refused };

// What the connection has met since it was made, set from the client's
// own threads.
struct connection_events {
  std::atomic<std::uint64_t> losses{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<bool> closed{false};
};

class server_connection {
public:
  server_connection() = default;
  server_connection(const server_connection &) = delete;
  server_connection &operator=(const server_connection &) = delete;
  ~server_connection();

  // Connects once; once connected, the client reconnects by itself, with
  // a backoff, without end. `problem` says why it failed.
  connect_failure connect(const server_settings &settings, connection_events *events,
                          std::string &problem);

  [[nodiscard]] bool connected() const;
  [[nodiscard]] natsConnection *nats() const { return connection_; }
  [[nodiscard]] jsCtx *jetstream() const { return jetstream_; }

private:
  natsOptions *options_ = nullptr;
  natsConnection *connection_ = nullptr;
  jsCtx *jetstream_ = nullptr;
};

// Whether the server answers no JetStream request at all: it runs
// without JetStream (a cluster between leaders still answers).
[[nodiscard]] bool jetstream_missing(const server_connection &server);
inline constexpr const char *no_jetstream =
    "the server runs without JetStream, which the fleet's buckets and stream need: start it "
    "with -js, or jetstream {} in its configuration";

// The client library's text without the place in its sources it names:
// "Connection Refused (conn.c:2088)" -> "Connection Refused"; every such
// place is dropped, wherever it stands.
[[nodiscard]] std::string without_source_place(std::string_view text);

// When a retry that keeps failing is worth a line: the 1st, 2nd, 4th,
// 8th... attempt, each line with the attempts since the last one.
class falling_rate {
public:
  // Counts one attempt; the attempts since the last line (this one
  // included) when this one gets a line, else 0.
  [[nodiscard]] int attempt();
  [[nodiscard]] int attempts() const { return attempts_; }

private:
  int attempts_ = 0;
  int told_at_ = 0;
};

// The text of the client's last error, or of `status`; a permissions
// violation the server reported since the last call is named first, since
// the request it refused fails only by a timeout.
[[nodiscard]] std::string error_text(natsStatus status);

// Whether the library told of heartbeats of `subscription` that the
// server did not send, since the last call; `forget_heartbeats` before the
// subscription goes.
[[nodiscard]] bool take_missed_heartbeats(natsSubscription *subscription);
void forget_heartbeats(natsSubscription *subscription);

// The bucket, made when missing (with `max_age_ms` as its entries' age
// limit, 0 for none); null with `problem` when it can be neither opened
// nor made.
[[nodiscard]] kvStore *open_bucket(const server_connection &server, const std::string &name,
                                   std::int64_t max_age_ms, std::string &problem);

// What the events stream keeps at most: a week, 1 GiB and ten million
// messages by default, the oldest going first.
struct stream_limits {
  std::int64_t max_bytes = std::int64_t{1} << 30;
  std::int64_t max_messages = 10000000;
};

// The stream of subjects `subject` exists afterwards (made when missing,
// within `limits`); false with `problem` when not.
[[nodiscard]] bool ensure_stream(const server_connection &server, const std::string &name,
                                 const std::string &subject, const stream_limits &limits,
                                 std::string &problem);

} // namespace fleet

namespace fleet {

// Whether a failed request may succeed if tried again soon: a cluster
// between two leaders, a connection being made again.
[[nodiscard]] bool transient(natsStatus status);

// Hands each current value of the bucket under `keys` (a key pattern) to
// `on_entry`, deleted keys left out; "" or what went wrong.
[[nodiscard]] std::string read_current(kvStore *bucket, const std::string &keys,
                                       const std::function<void(kvEntry *)> &on_entry);

} // namespace fleet
