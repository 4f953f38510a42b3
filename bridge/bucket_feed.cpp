#include "bridge/bucket_feed.hpp"

#include "bridge/fleet_server.hpp"

#include <cstring>

namespace fleet {

namespace {

struct meta_deleter {
  void operator()(jsMsgMetaData *meta) const { jsMsgMetaData_Destroy(meta); }
};
struct msg_deleter {
  void operator()(natsMsg *msg) const { natsMsg_Destroy(msg); }
};

// A delete or a purge is a message whose header names the operation; a
// put has none.
kvOperation operation_of(natsMsg *msg) {
  const char *op = nullptr;
  // An operation other than these two counts as a put, like a missing header.
  if (natsMsgHeader_Get(msg, "KV-Operation", &op) != NATS_OK || op == nullptr)
    return kvOp_Put;
  if (std::strcmp(op, "DEL") == 0)
    return kvOp_Delete;
  if (std::strcmp(op, "PURGE") == 0)
    return kvOp_Purge;
  return kvOp_Put;
}

} // namespace

std::string bucket_stream(const std::string &bucket) {
  return "KV_" + bucket;
}

std::optional<bucket_state> read_bucket_state(jsCtx *jetstream, const std::string &bucket,
                                              std::string &problem) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = 1000;
  jsStreamInfo *info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  std::string stream = bucket_stream(bucket);
  if (natsStatus s = js_GetStreamInfo(&info, jetstream, stream.c_str(), &options, &code);
      s != NATS_OK) {
    problem = error_text(s);
    return std::nullopt;
  }
  // The numbers are copied out before the info is destroyed; a stream told without its
  // configuration gives a history of 0.
  bucket_state state{.last_revision = info->State.LastSeq,
                     .messages = info->State.Msgs,
                     .history = info->Config ? info->Config->MaxMsgsPerSubject : 0};
  jsStreamInfo_Destroy(info);
  return state;
}

bucket_feed::~bucket_feed() {
  if (subscription_) {
    forget_heartbeats(subscription_);
    (void)natsSubscription_Unsubscribe(subscription_);
    natsSubscription_Destroy(subscription_);
  }
}

natsStatus bucket_feed::subscribe(jsCtx *jetstream, const std::string &bucket,
                                  jsSubOptions &options) {
  std::string stream = bucket_stream(bucket);
  std::string subjects = "$KV." + bucket + ".>";
  prefix_ = subjects.size() - 1;
  options.Stream = stream.c_str();
  options.Ordered = true;
  options.Config.Heartbeat =
      std::chrono::duration_cast<std::chrono::nanoseconds>(watch_heartbeat).count();
  jsErrCode code = static_cast<jsErrCode>(0);
  return js_SubscribeSync(&subscription_, jetstream, subjects.c_str(), nullptr, &options, &code);
}

natsStatus bucket_feed::open(jsCtx *jetstream, const std::string &bucket, std::uint64_t from) {
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Config.DeliverPolicy = js_DeliverByStartSequence;
  options.Config.OptStartSeq = from;
  return subscribe(jetstream, bucket, options);
}

natsStatus bucket_feed::open_current(jsCtx *jetstream, const std::string &bucket) {
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Config.DeliverPolicy = js_DeliverLastPerSubject;
  if (natsStatus s = subscribe(jetstream, bucket, options); s != NATS_OK)
    return s;
  // The last of the current values is the message after which none is
  // pending; a bucket without any has none to wait for.
  jsConsumerInfo *info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (natsStatus s = natsSubscription_GetConsumerInfo(&info, subscription_, nullptr, &code);
      s != NATS_OK)
    return s;
  const bool none = info->NumPending == 0 && info->Delivered.Consumer == 0;
  jsConsumerInfo_Destroy(info);
  current_ = !none;
  end_due_ = none;
  return NATS_OK;
}

bool bucket_feed::heartbeats_missed() {
  return subscription_ && take_missed_heartbeats(subscription_);
}

natsStatus bucket_feed::next(bucket_message &message, int wait_ms) {
  if (end_due_) {
    end_due_ = false;
    return NATS_NOT_FOUND;
  }
  for (;;) {
    natsMsg *raw = nullptr;
    if (natsStatus s = natsSubscription_NextMsg(&raw, subscription_, wait_ms); s != NATS_OK)
      return s;
    std::unique_ptr<natsMsg, msg_deleter> msg(raw);
    jsMsgMetaData *raw_meta = nullptr;
    // Only the stream's own messages carry its sequence; anything else
    // on the subscription is none of the bucket's updates.
    if (natsMsg_GetMetaData(&raw_meta, msg.get()) != NATS_OK)
      continue;
    std::unique_ptr<jsMsgMetaData, meta_deleter> meta(raw_meta);
    std::string_view subject = natsMsg_GetSubject(msg.get());
    message.key = subject.size() > prefix_ ? std::string(subject.substr(prefix_)) : "";
    message.op = operation_of(msg.get());
    message.revision = meta->Sequence.Stream;
    message.pending = meta->NumPending;
    message.value.clear();
    if (const char *data = natsMsg_GetData(msg.get()))
      message.value.assign(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg.get())));
    if (current_ && message.pending == 0) {
      current_ = false;
      end_due_ = true;
    }
    return NATS_OK;
  }
}

} // namespace fleet
