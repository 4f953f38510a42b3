// The bucket's updates in the order of its revisions, from either of two
// sources: the client's watch (every key's current value, then what
// changes) or an ordered consumer of the bucket's own stream from a given
// revision on (only what changed since), so that a bridge that was in
// sync at a known revision reads only the changes after a reconnection.
#pragma once

#include <nats/nats.h>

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

// The bucket's updates from revision `from` on, in order, without the
// values of the keys that did not change.
class bucket_feed {
public:
  bucket_feed() = default;
  bucket_feed(const bucket_feed &) = delete;
  bucket_feed &operator=(const bucket_feed &) = delete;
  ~bucket_feed();

  [[nodiscard]] natsStatus open(jsCtx *jetstream, const std::string &bucket, std::uint64_t from);

  // The next update, NATS_TIMEOUT when none came within `wait_ms`.
  [[nodiscard]] natsStatus next(bucket_message &message, int wait_ms);

private:
  natsSubscription *subscription_ = nullptr;
  std::size_t prefix_ = 0;
};

// The watch's entry as an update.
[[nodiscard]] bucket_message message_of(kvEntry *entry);

} // namespace fleet
