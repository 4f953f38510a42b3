// `veskorin fleet add|del|list|test|import`: the shared lists in the
// bucket. Each entry is one key (see bridge/fleet_keys.hpp); the routers'
// bridges carry every change to their daemons.
#include "tools/fleet_commands.hpp"

#include "bridge/fleet_keys.hpp"
#include "client/daemon_client.hpp"
#include "frontend/address.hpp"
#include "frontend/control.hpp"
#include "frontend/input_file.hpp"
#include "tools/commands.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <memory>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <sstream>

namespace {

using json = nlohmann::ordered_json;

// The whole word has to be a decimal number that fits u32. from_chars takes no sign or leading
// space, reports overflow as an error and stops early at a stray character, which the comparison
// with the word's end catches: "7" gives 7, while "7x", "-7" and "4294967296" are refused.
std::optional<u32> list_number(const std::string &word, std::ostream &err) {
  u32 list = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), list);
  if (word.empty() || error != std::errc() || end != word.data() + word.size()) {
    fmt::print(err, "{}: not a list number\nnothing changed\n", word);
    return std::nullopt;
  }
  return list;
}

struct stored_entry {
  fleet::shared_entry entry;
  json value;
};

// The current entries under `keys`, in key order; malformed ones are
// named on `err` and left out.
std::string read_entries(kvStore *bucket, const std::string &keys,
                         std::vector<stored_entry> &entries, std::ostream &err) {
  // The map sorts the entries whatever order the bucket hands them over in, and keeps one value
  // for each range of a list.
  std::map<fleet::shared_entry, json> found;
  std::string problem = fleet::read_current(bucket, keys, [&](kvEntry *entry) {
    std::string why;
    std::optional<fleet::shared_entry> parsed = fleet::parse_entry_key(kvEntry_Key(entry), why);
    std::string_view value(static_cast<const char *>(kvEntry_Value(entry)),
                           static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    if (parsed && !fleet::valid_entry_value(value, why))
      parsed.reset();
    if (!parsed) {
      fmt::print(err, "key {} skipped: {}\n", kvEntry_Key(entry), why);
      return;
    }
    // json::parse throws on malformed text, so it runs only on values that passed the check above.
    found[*parsed] = json::parse(value);
  });
  // Entries collected before a failed read are handed over too, so callers look at the returned
  // problem, which is empty on success, before they use them.
  for (auto &[entry, value] : found)
    entries.push_back(stored_entry{.entry = entry, .value = std::move(value)});
  return problem;
}

// The result is a NATS key filter: list 7 gives "7.*", where "*" stands for the one token after
// the list number, and no list gives ">", which matches every key.
std::string keys_of(std::optional<u32> list) {
  return list ? fmt::format("{}.*", *list) : std::string(">");
}

} // namespace

int run_fleet_change(const fleet_options &options, bool add, kvStore *bucket, std::ostream &out,
                     std::ostream &err) {
  if (options.words.size() < 2) {
    fmt::print(err, "fleet {} takes LIST RANGE...\nnothing changed\n", add ? "add" : "del");
    return exit_bad_input;
  }
  std::optional<u32> list = list_number(options.words[0], err);
  if (!list)
    return exit_bad_input;
  std::vector<fleet::shared_entry> entries;
  for (std::size_t i = 1; i < options.words.size(); ++i) {
    try {
      address_range range = parse_range(options.words[i]);
      entries.push_back(fleet::shared_entry{.list = *list, .low = range.low, .high = range.high});
    } catch (const input_error &error) {
      fmt::print(err, "{}\nnothing changed\n", error.what());
      return exit_bad_input;
    }
  }
  std::string value = fleet::entry_value(fleet::entry_author(), fleet::utc_now(), options.comment);
  std::size_t done = 0;
  for (const fleet::shared_entry &entry : entries) {
    std::string key = fleet::entry_key(entry);
    natsStatus s = NATS_OK;
    // Tried again while a cluster elects the bucket's leader.
    for (int attempt = 0; fleet::may_retry(attempt, 10); ++attempt) {
      if (add) {
        s = kvStore_PutString(nullptr, bucket, key.c_str(), value.c_str());
      } else {
        kvEntry *current = nullptr;
        s = kvStore_Get(&current, bucket, key.c_str());
        if (current)
          kvEntry_Destroy(current);
        if (s == NATS_OK)
          s = kvStore_Delete(bucket, key.c_str());
      }
      if (!fleet::transient(s))
        break;
    }
    if (!add && s == NATS_NOT_FOUND) {
      fmt::print(err, "list {}: {} is not in the bucket\n", entry.list,
                 format_range(entry.low, entry.high));
      continue;
    }
    if (s != NATS_OK) {
      fmt::print(err, "{} {}: {}; {} of {} done\n", add ? "adding" : "deleting", key,
                 fleet::error_text(s), done, entries.size());
      return exit_unreachable;
    }
    done++;
  }
  fmt::print(out, "{} {} {} {} list {}\n", add ? "added" : "deleted", done,
             done == 1 ? "range" : "ranges", add ? "to" : "from", *list);
  return exit_ok;
}

int run_fleet_list(const fleet_options &options, kvStore *bucket, std::ostream &out,
                   std::ostream &err) {
  std::optional<u32> list;
  if (!options.words.empty() && !(list = list_number(options.words[0], err)))
    return exit_bad_input;
  std::vector<stored_entry> entries;
  if (std::string problem = read_entries(bucket, keys_of(list), entries, err); !problem.empty()) {
    fmt::print(err, "reading the bucket: {}\n", problem);
    return exit_unreachable;
  }
  if (options.format == "text")
    fmt::print(out, "{}\n", saved_lists_heading);
  for (const stored_entry &stored : entries) {
    const fleet::shared_entry &e = stored.entry;
    if (options.format == "json") {
      json line{{"type", "entry"},
                {"list", e.list},
                {"low", format_address(e.low)},
                {"high", format_address(e.high)}};
      for (auto &[key, value] : stored.value.items())
        line[key] = value;
      fmt::print(out, "{}\n", line.dump());
    } else {
      // As `veskorin save` writes it: a prefix as A/LEN.
      fmt::print(out, "add {} {}\n", e.list, format_range_cidr(e.low, e.high));
    }
  }
  return exit_ok;
}

// Reads words[0] and words[1] without looking at the count, so the caller must have made sure that
// both are there.
int run_fleet_test(const fleet_options &options, kvStore *bucket, std::ostream &out,
                   std::ostream &err) {
  std::optional<u32> list = list_number(options.words[0], err);
  if (!list)
    return exit_bad_input;
  u32 address = 0;
  try {
    address = parse_address(options.words[1]);
  } catch (const input_error &error) {
    fmt::print(err, "{}\n", error.what());
    return exit_bad_input;
  }
  std::vector<stored_entry> entries;
  if (std::string problem = read_entries(bucket, keys_of(list), entries, err); !problem.empty()) {
    fmt::print(err, "reading the bucket: {}\n", problem);
    return exit_unreachable;
  }
  bool held = false;
  for (const stored_entry &stored : entries)
    if (stored.entry.low <= address && address <= stored.entry.high) {
      fmt::print(out, "list {}: {} holds {}\n", *list,
                 format_range(stored.entry.low, stored.entry.high), format_address(address));
      held = true;
    }
  if (!held)
    fmt::print(out, "list {}: no range holds {}\n", *list, format_address(address));
  return held ? exit_ok : exit_bad_input;
}

namespace {

// The NATS library fills this from its own thread while the import is still sending, hence the
// atomic count. The text is a plain string: only the first failure writes it, and run_fleet_import
// reads it after the final wait for acknowledgements.
struct import_failures {
  std::atomic<std::uint64_t> count{0};
  std::string first;
};

void on_publish_error(jsCtx *, jsPubAckErr *problem, void *closure) {
  auto *failures = static_cast<import_failures *>(closure);
  if (failures->count++ == 0)
    failures->first = problem->ErrText ? fleet::without_source_place(problem->ErrText)
                                       : natsStatus_GetText(problem->Err);
}

} // namespace

// Puts and deletes go out as asynchronous publishes to the bucket's
// subjects, a window of them in flight at a time, and every batch is
// waited for until the server acknowledged all of it.
int run_fleet_import(const fleet_options &options, fleet::server_connection &server,
                     std::ostream &out, std::ostream &err) {
  std::string name = input_name(options.file);
  diagnostics errors;
  std::optional<std::string> text = read_input(options.file, errors);
  std::vector<control_line> lines;
  if (text) {
    std::istringstream in(*text);
    lines = parse_control(name, in, control_times::refused, errors);
  }
  if (!errors.empty()) {
    for (const std::string &error : errors)
      fmt::print(err, "{}\n", error);
    fmt::print(err, "nothing changed\n");
    return exit_bad_input;
  }
  std::string problem;
  kvStore *bucket = fleet::open_bucket(server, options.bucket, 0, problem);
  if (!bucket) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  kvStore_Destroy(bucket);
  import_failures failures;
  jsOptions js_options;
  jsOptions_Init(&js_options);
  // A window of publishes in flight: a publish past it waits for room
  // (up to the request wait) rather than failing, and every batch, smaller
  // than the window, is waited for whole.
  js_options.PublishAsync.MaxPending = 4096;
  js_options.PublishAsync.StallWait = std::max<std::int64_t>(options.server.request_wait_ms, 5000);
  js_options.PublishAsync.ErrHandler = on_publish_error;
  js_options.PublishAsync.ErrHandlerClosure = &failures;
  jsCtx *js = nullptr;
  if (natsStatus s = natsConnection_JetStream(&js, server.nats(), &js_options); s != NATS_OK) {
    fmt::print(err, "{}\n", fleet::error_text(s));
    return exit_unreachable;
  }
  std::string value =
      fleet::entry_value(fleet::entry_author(), fleet::utc_now(), "imported from " + name);
  constexpr std::size_t batch = 2048;
  std::size_t sent = 0;
  natsStatus s = NATS_OK;
  for (const control_line &line : lines) {
    const record &rec = line.rec;
    std::string subject =
        fmt::format("$KV.{}.{}", options.bucket,
                    fleet::entry_key({.list = rec.id, .low = rec.low, .high = rec.high}));
    if (rec.op == VESKORIN_OP_ADD) {
      s = js_PublishAsync(js, subject.c_str(), value.data(), static_cast<int>(value.size()),
                          nullptr);
    } else {
      natsMsg *message = nullptr;
      s = natsMsg_Create(&message, subject.c_str(), nullptr, nullptr, 0);
      if (s == NATS_OK)
        s = natsMsgHeader_Set(message, "KV-Operation", "DEL");
      if (s == NATS_OK)
        s = js_PublishMsgAsync(js, &message, nullptr);
      if (message)
        natsMsg_Destroy(message);
    }
    if (s != NATS_OK)
      break;
    if (++sent % batch == 0 && (s = js_PublishAsyncComplete(js, nullptr)) != NATS_OK)
      break;
  }
  if (s == NATS_OK)
    s = js_PublishAsyncComplete(js, nullptr);
  jsCtx_Destroy(js);
  if (s != NATS_OK || failures.count > 0) {
    fmt::print(err, "importing {}: {}; {} of {} lines sent, {} refused\n", name,
               s != NATS_OK ? fleet::error_text(s) : failures.first, sent, lines.size(),
               failures.count.load());
    return exit_unreachable;
  }
  fmt::print(out, "imported {} {} from {} into bucket {}\n", lines.size(),
             lines.size() == 1 ? "line" : "lines", name, options.bucket);
  return exit_ok;
}
