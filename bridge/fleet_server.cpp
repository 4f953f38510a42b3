#include "bridge/fleet_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace fleet {

namespace {

// Waits between reconnection rounds: 100 ms, doubling up to 2 s.
std::int64_t reconnect_delay(natsConnection *, int attempts, void *) {
  std::int64_t delay = 100;
  // The first attempt waits 100 ms, the second 200, the fifth 1600; the sixth reaches 3200 and is
  // cut to 2000. The test on `delay` ends the loop early, so a large attempt count cannot overflow
  // it.
  for (int i = 1; i < attempts && delay < 2000; ++i)
    delay *= 2;
  return std::min<std::int64_t>(delay, 2000);
}

// The last permissions violation the server reported, from the client's
// own thread.
std::mutex violation_lock;
std::string last_violation;

// The subscriptions whose server heartbeats the library missed, from its
// own thread.
std::mutex heartbeats_lock;
std::set<natsSubscription *> heartbeats_missed;

void on_error(natsConnection *, natsSubscription *subscription, natsStatus status, void *) {
  if (status == NATS_MISSED_HEARTBEAT && subscription) {
    std::lock_guard hold(heartbeats_lock);
    heartbeats_missed.insert(subscription);
    return;
  }
  if (status != NATS_NOT_PERMITTED)
    return;
  natsStatus last = NATS_OK;
  const char *text = nats_GetLastError(&last);
  std::lock_guard hold(violation_lock);
  last_violation = text && *text ? text : "permissions violation";
}

std::optional<std::chrono::steady_clock::time_point> request_deadline;

// What is left of the deadline, in milliseconds, at most `wait_ms`.
int wait_within_deadline(int wait_ms) {
  if (!request_deadline)
    return wait_ms;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  *request_deadline - std::chrono::steady_clock::now())
                  .count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 1, wait_ms));
}

bool violation_reported() {
  std::lock_guard hold(violation_lock);
  return !last_violation.empty();
}

std::string take_violation() {
  std::lock_guard hold(violation_lock);
  return std::exchange(last_violation, std::string());
}

void on_disconnected(natsConnection *, void *closure) {
  static_cast<connection_events *>(closure)->losses++;
}
void on_reconnected(natsConnection *, void *closure) {
  static_cast<connection_events *>(closure)->reconnects++;
}
// Closing the connection in ~server_connection leads here too, so `closure` must still be valid at
// that time.
void on_closed(natsConnection *, void *closure) {
  static_cast<connection_events *>(closure)->closed = true;
}

std::string check_url(const std::string &url) {
  std::string rest = url;
  if (std::size_t scheme = url.find("://"); scheme != std::string::npos) {
    std::string name = url.substr(0, scheme);
    if (name != "nats" && name != "tls")
      return fmt::format("{}: the scheme must be nats:// or tls://", url);
    rest = url.substr(scheme + 3);
  }
  // The URL is not repeated: what precedes '@' may be a password.
  if (rest.find('@') != std::string::npos)
    return "a server URL holds credentials: give them with --creds or --user and "
           "--password-file, not in the URL";
  std::string host = rest;
  if (std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    std::string port_text = rest.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must fill the whole text after the last colon: "a:", "a:42x", "a:0" and "a:70000"
    // are all refused.
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
        port == 0 || port > 65535)
      return fmt::format("{}: the port must be a number from 1 to 65535", url);
  }
  if (host.empty() || host.find_first_of("/ ?#") != std::string::npos)
    return fmt::format("{}: not a server address (nats://HOST:PORT)", url);
  return "";
}

// Whether the secret in `file` (`what`: "password file", "key file") is
// the owner's alone; `problem` says why not.
bool private_file(const std::string &file, const char *what, std::string &problem) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || ::access(file.c_str(), R_OK) != 0) {
    problem = fmt::format("{}: cannot read the {}", file, what);
    return false;
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    problem = fmt::format("{}: others may read the {} (mode {:04o}); make it the owner's alone "
                          "(chmod 600)",
                          file, what, status.st_mode & 07777);
    return false;
  }
  return true;
}

bool read_password(const std::string &file, std::string &password, std::string &problem) {
  if (!private_file(file, "password file", problem))
    return false;
  std::ifstream in(file);
  if (!in) {
    problem = fmt::format("{}: cannot read the password file", file);
    return false;
  }
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  return true;
}

// Whether the connection is made with TLS.
bool secure(const server_settings &settings) {
  if (!settings.tls_ca.empty() || !settings.tls_cert.empty())
    return true;
  return std::any_of(settings.servers.begin(), settings.servers.end(),
                     [](const std::string &url) { return url.starts_with("tls://"); });
}

// Whether a connection made with TLS failed as one does whose server
// closed it in the handshake, as a server that verifies its clients does
// with one it does not trust: the first protocol line never comes, or
// the first write after the handshake finds the connection gone.
bool closed_in_tls_handshake(const server_settings &settings, natsStatus status) {
  if (!secure(settings))
    return false;
  if (status == NATS_PROTOCOL_ERROR)
    return true;
  natsStatus last = NATS_OK;
  const char *text = nats_GetLastError(&last);
  return status == NATS_IO_ERROR && text &&
         std::string_view(text).find("SSL_") != std::string::npos;
}

std::string tls_refusal(const server_settings &settings, const std::string &servers) {
  if (settings.tls_cert.empty())
    return fmt::format("the server at {} closed the connection in its TLS handshake: a server "
                       "that verifies its clients does so when given no client certificate "
                       "(--tls-cert and --tls-key)",
                       servers);
  return fmt::format("the server at {} closed the connection in its TLS handshake: it refused "
                     "the client certificate {} (not signed by a CA it trusts, or expired?)",
                     servers, settings.tls_cert);
}

// The replicas a new bucket or stream asks for: one per server the
// connection knows (those given and those the cluster told of), up to 3.
// A cluster still forming may call itself alone: it is asked again later
// rather than given a store that one server's loss would take away.
int replicas_for(natsConnection *connection) {
  // The client allocates both the array and each string in it, and the caller frees them. If the
  // call fails, `count` stays 0 and the clamp still asks for one replica; five known servers give
  // 3.
  char **servers = nullptr;
  int count = 0;
  if (natsConnection_GetServers(connection, &servers, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i)
      std::free(servers[i]);
    std::free(servers);
  }
  return std::clamp(count, 1, 3);
}

} // namespace

std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // `start` may equal the size after a trailing comma: "a," then yields one last empty piece,
  // which is dropped.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? comma : comma - start);
    // For a piece of blanks only, the search gives npos and this erases everything; the next line
    // then computes npos + 1, which is 0, and erases nothing more.
    piece.erase(0, piece.find_first_not_of(" \t"));
    piece.erase(piece.find_last_not_of(" \t") + 1);
    if (!piece.empty())
      pieces.push_back(piece);
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return pieces;
}

std::string check_settings(const server_settings &settings) {
  if (settings.servers.empty())
    return "no server given: --server URL[,URL...], VESKORIN_NATS_URL or server= in the config "
           "file";
  for (const std::string &url : settings.servers)
    if (std::string problem = check_url(url); !problem.empty())
      return problem;
  if (!settings.creds.empty() && !settings.user.empty())
    return "--creds and --user are two ways to sign in: give one";
  if (settings.user.empty() != settings.password_file.empty())
    return "--user and --password-file go together";
  if (settings.tls_cert.empty() != settings.tls_key.empty())
    return "--tls-cert and --tls-key go together";
  return "";
}

void limit_requests_to(std::chrono::milliseconds limit) {
  request_deadline = std::chrono::steady_clock::now() + limit;
}

bool may_retry(int attempt, int bound) {
  if (request_deadline)
    return std::chrono::steady_clock::now() < *request_deadline;
  return attempt < bound;
}

bool take_missed_heartbeats(natsSubscription *subscription) {
  std::lock_guard hold(heartbeats_lock);
  return heartbeats_missed.erase(subscription) > 0;
}

void forget_heartbeats(natsSubscription *subscription) {
  std::lock_guard hold(heartbeats_lock);
  heartbeats_missed.erase(subscription);
}

std::string router_inbox(const std::string &router) {
  return "_INBOX_" + router;
}

std::string without_source_place(std::string_view text) {
  // A place that opens the text takes its colon along.
  static const std::regex opening(R"(^\([A-Za-z0-9_]+\.[ch]:[0-9]+\):?\s*)");
  static const std::regex place(R"(\s*\([A-Za-z0-9_]+\.[ch]:[0-9]+\))");
  return std::regex_replace(std::regex_replace(std::string(text), opening, ""), place, "");
}

int falling_rate::attempt() {
  ++attempts_;
  if ((attempts_ & (attempts_ - 1)) != 0)
    return 0;
  return attempts_ - std::exchange(told_at_, attempts_);
}

std::string error_text(natsStatus status) {
  if (std::string violation = take_violation(); !violation.empty())
    return fmt::format("the server refused it: {}", without_source_place(violation));
  natsStatus last = NATS_OK;
  const char *text = nats_GetLastError(&last);
  if (text != nullptr && *text != '\0')
    return without_source_place(text);
  return natsStatus_GetText(status);
}

// Releases in the reverse order of creation, as the JetStream context works on the connection. The
// tests cover a connect that never ran or stopped partway.
server_connection::~server_connection() {
  if (jetstream_)
    jsCtx_Destroy(jetstream_);
  if (connection_) {
    natsConnection_Close(connection_);
    natsConnection_Destroy(connection_);
  }
  if (options_)
    natsOptions_Destroy(options_);
}

connect_failure server_connection::connect(const server_settings &settings,
                                           connection_events *events, std::string &problem) {
  std::vector<const char *> urls;
  for (const std::string &url : settings.servers)
    urls.push_back(url.c_str());
  std::string password;
  if (!settings.password_file.empty() && !read_password(settings.password_file, password, problem))
    return connect_failure::refused;
  if (!settings.tls_key.empty() && !private_file(settings.tls_key, "key file", problem))
    return connect_failure::refused;
  if (!options_) {
    natsStatus s = natsOptions_Create(&options_);
    if (s == NATS_OK)
      s = natsOptions_SetServers(options_, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK && !settings.name.empty())
      s = natsOptions_SetName(options_, settings.name.c_str());
    if (s == NATS_OK && !settings.inbox_prefix.empty())
      s = natsOptions_SetCustomInboxPrefix(options_, settings.inbox_prefix.c_str());
    if (s == NATS_OK)
      s = natsOptions_SetErrorHandler(options_, on_error, nullptr);
    if (s == NATS_OK && !settings.creds.empty())
      s = natsOptions_SetUserCredentialsFromFiles(options_, settings.creds.c_str(), nullptr);
    if (s == NATS_OK && !settings.user.empty())
      s = natsOptions_SetUserInfo(options_, settings.user.c_str(), password.c_str());
    if (s == NATS_OK && (!settings.tls_ca.empty() || !settings.tls_cert.empty()))
      s = natsOptions_SetSecure(options_, true);
    if (s == NATS_OK && !settings.tls_ca.empty())
      s = natsOptions_LoadCATrustedCertificates(options_, settings.tls_ca.c_str());
    if (s == NATS_OK && !settings.tls_cert.empty())
      s = natsOptions_LoadCertificatesChain(options_, settings.tls_cert.c_str(),
                                            settings.tls_key.c_str());
    if (s == NATS_OK)
      s = natsOptions_SetTimeout(options_,
                                 settings.request_wait_ms > 0
                                     ? std::min<std::int64_t>(settings.request_wait_ms, 2000)
                                     : 2000);
    if (s == NATS_OK)
      s = natsOptions_SetMaxReconnect(options_, -1);
    if (s == NATS_OK)
      s = natsOptions_SetCustomReconnectDelay(options_, reconnect_delay, nullptr);
    // A server that stops answering without closing is noticed in
    // seconds, not minutes.
    if (s == NATS_OK)
      s = natsOptions_SetPingInterval(options_, 2000);
    if (s == NATS_OK)
      s = natsOptions_SetMaxPingsOut(options_, 2);
    if (s == NATS_OK && events) {
      s = natsOptions_SetDisconnectedCB(options_, on_disconnected, events);
      if (s == NATS_OK)
        s = natsOptions_SetReconnectedCB(options_, on_reconnected, events);
      if (s == NATS_OK)
        s = natsOptions_SetClosedCB(options_, on_closed, events);
    }
    if (s != NATS_OK) {
      problem = error_text(s);
      natsOptions_Destroy(options_);
      options_ = nullptr;
      return connect_failure::refused;
    }
  }
  natsStatus s = natsConnection_Connect(&connection_, options_);
  jsOptions jetstream_options;
  jsOptions_Init(&jetstream_options);
  jetstream_options.Wait = settings.request_wait_ms;
  if (s == NATS_OK)
    s = natsConnection_JetStream(&jetstream_, connection_, &jetstream_options);
  if (s == NATS_OK)
    return connect_failure::none;
  std::string servers;
  for (const std::string &url : settings.servers)
    servers += (servers.empty() ? "" : ",") + url;
  if (closed_in_tls_handshake(settings, s)) {
    problem = tls_refusal(settings, servers);
    return connect_failure::refused;
  }
  if (s == NATS_NO_SERVER || s == NATS_TIMEOUT || s == NATS_IO_ERROR) {
    problem = fmt::format("no server answers at {}: {}", servers, error_text(s));
    return connect_failure::unreachable;
  }
  if ((s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED) &&
      (!settings.creds.empty() || !settings.user.empty()))
    problem = fmt::format("the server at {} refused the credentials: {}", servers, error_text(s));
  else if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED)
    problem = fmt::format("the server at {} asks for credentials (--creds, or --user and "
                          "--password-file): {}",
                          servers, error_text(s));
  else
    problem = fmt::format("cannot connect to {}: {}", servers, error_text(s));
  return connect_failure::refused;
}

// The connection object also exists while the client is reconnecting, so its status is asked as
// well.
bool server_connection::connected() const {
  return connection_ && natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

bool jetstream_missing(const server_connection &server) {
  jsAccountInfo *info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetAccountInfo(&info, server.jetstream(), nullptr, &code);
  if (info)
    jsAccountInfo_Destroy(info);
  return s == NATS_NO_RESPONDERS;
}

kvStore *open_bucket(const server_connection &server, const std::string &name,
                     std::int64_t max_age_ms, std::string &problem) {
  jsCtx *jetstream = server.jetstream();
  kvStore *bucket = nullptr;
  natsStatus s = js_KeyValue(&bucket, jetstream, name.c_str());
  // A cluster that lost its leader answers again once it chose another.
  for (int attempt = 0; transient(s) && may_retry(attempt, 3); ++attempt)
    s = js_KeyValue(&bucket, jetstream, name.c_str());
  if (s == NATS_OK)
    return bucket;
  if (s == NATS_NO_RESPONDERS && jetstream_missing(server)) {
    problem = no_jetstream;
    return nullptr;
  }
  if (s != NATS_NOT_FOUND) {
    problem = fmt::format("bucket {}: {}", name, error_text(s));
    return nullptr;
  }
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = name.c_str();
  config.History = 1;
  config.Replicas = replicas_for(server.nats());
  config.TTL = max_age_ms * 1000000;
  s = js_CreateKeyValue(&bucket, jetstream, &config);
  if (s == NATS_OK)
    return bucket;
  problem = fmt::format("bucket {}: {}", name, error_text(s));
  // Made meanwhile by another client.
  if (js_KeyValue(&bucket, jetstream, name.c_str()) == NATS_OK)
    return bucket;
  return nullptr;
}

bool ensure_stream(const server_connection &server, const std::string &name,
                   const std::string &subject, const stream_limits &limits, std::string &problem) {
  jsCtx *jetstream = server.jetstream();
  jsStreamInfo *info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, jetstream, name.c_str(), nullptr, &code);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  const char *subjects[] = {subject.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = replicas_for(server.nats());
  // A week of the fleet's learning; older events go first.
  config.MaxAge = std::int64_t{7} * 24 * 3600 * 1000000000;
  config.MaxBytes = limits.max_bytes;
  config.MaxMsgs = limits.max_messages;
  config.Discard = js_DiscardOld;
  s = js_AddStream(&info, jetstream, &config, nullptr, &code);
  if (s == NATS_OK || code == JSStreamNameExistErr) {
    if (info)
      jsStreamInfo_Destroy(info);
    return true;
  }
  problem = fmt::format("stream {}: {}", name, error_text(s));
  return false;
}

} // namespace fleet

namespace fleet {

std::string read_current(kvStore *bucket, const std::string &keys,
                         const std::function<void(kvEntry *)> &on_entry) {
  // While a cluster elects a new leader for the bucket, a watch may find
  // no one to serve it: the whole reading is tried again, a few times.
  std::string problem;
  for (int attempt = 0; may_retry(attempt, 4); ++attempt) {
    // Deleted keys are passed over here rather than by the watch, whose
    // end of the current values may never come when they are left out.
    kvWatcher *watcher = nullptr;
    natsStatus s = kvStore_Watch(&watcher, bucket, keys.c_str(), nullptr);
    if (s != NATS_OK) {
      problem = error_text(s);
      if (!transient(s))
        return problem;
      continue;
    }
    std::vector<kvEntry *> entries;
    for (;;) {
      kvEntry *entry = nullptr;
      s = kvWatcher_Next(&entry, watcher, wait_within_deadline(5000));
      if (s != NATS_OK || !entry)
        break;
      entries.push_back(entry);
    }
    kvWatcher_Destroy(watcher);
    if (s == NATS_OK)
      for (kvEntry *entry : entries)
        if (kvEntry_Operation(entry) == kvOp_Put)
          on_entry(entry);
    for (kvEntry *entry : entries)
      kvEntry_Destroy(entry);
    if (s == NATS_OK)
      return "";
    problem = error_text(s);
    if (!transient(s))
      return problem;
  }
  return problem;
}

bool transient(natsStatus status) {
  if (status == NATS_TIMEOUT && violation_reported())
    return false; // the server refused the request, and will again
  return status == NATS_TIMEOUT || status == NATS_NO_RESPONDERS || status == NATS_NOT_YET_CONNECTED;
}

} // namespace fleet
