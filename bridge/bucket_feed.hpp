// The bucket's updates in the order of its revisions, through an ordered
// consumer of the bucket's own stream: either every key's current value
// (its last message, a delete marker for a key deleted) and then what
// changes, or only what changed from a given revision on, so that a bridge
// that was in sync at a known revision reads only the changes after a
// reconnection.
//
// Alive or dead is the consumer's own word: the server sends an idle
// consumer a heartbeat every `watch_heartbeat`, and a busy one its
// messages and flow-control requests, so that a consumer that lags behind
// the bucket but still hears from the server is busy, and one that hears
// nothing for two heartbeats went away (with a node of the cluster, or
// deleted), however far behind it is. The client library looks every two
// heartbeats, so that a watch gone is told within about four.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace fleet {

// One update of the bucket, as either source tells it.
struct bucket_message {
  std::string key;
  kvOperation op = kvOp_Put;
  std::uint64_t revision = 0;
  // Updates after this one that the source has yet to deliver (0 when it
  // is the last the bucket holds now).
  std::uint64_t pending = 0;
  std::string value;
};

// The state of the bucket's stream: its last revision, the messages it
// holds and how many it keeps per key.
struct bucket_state {
  std::uint64_t last_revision = 0;
  std::uint64_t messages = 0;
  std::int64_t history = 0;
};

// The stream that holds bucket `bucket`.
[[nodiscard]] std::string bucket_stream(const std::string &bucket);

// The state of the bucket's stream; none with `problem` when it cannot be read.
[[nodiscard]] std::optional<bucket_state>
read_bucket_state(jsCtx *jetstream, const std::string &bucket, std::string &problem);

inline constexpr std::chrono::milliseconds watch_heartbeat{1000};

class bucket_feed {
public:
  bucket_feed() = default;
  bucket_feed(const bucket_feed &) = delete;
  bucket_feed &operator=(const bucket_feed &) = delete;
  ~bucket_feed();

  // The bucket's updates from revision `from` on, in order.
  [[nodiscard]] natsStatus open(jsCtx *jetstream, const std::string &bucket, std::uint64_t from);

  // Every key's current value, then the end of them (NATS_NOT_FOUND from
  // `next`, once), then the updates as they come.
  [[nodiscard]] natsStatus open_current(jsCtx *jetstream, const std::string &bucket);

  // The next update, NATS_TIMEOUT when none came within `wait_ms`.
  [[nodiscard]] natsStatus next(bucket_message &message, int wait_ms);

  // Whether the server's heartbeats stopped coming since the last call:
  // the consumer is gone.
  [[nodiscard]] bool heartbeats_missed();

private:
  natsStatus subscribe(jsCtx *jetstream, const std::string &bucket, jsSubOptions &options);

  natsSubscription *subscription_ = nullptr;
  std::size_t prefix_ = 0;
  // Until the current values are all in; then the end is told once.
  bool current_ = false;
  bool end_due_ = false;
};

} // namespace fleet
