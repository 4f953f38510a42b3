// `veskorin fleet init` and `veskorin fleet permissions ROUTER`: the
// fleet's trust. The administrator's credentials make the buckets and the
// stream and write the shared lists; a router's credentials may read the
// lists' bucket, write only the router's own health key, publish only on
// the router's own events subjects, and take replies only under the
// router's own prefix (fleet::router_inbox), which its bridge uses.
#include "tools/fleet_commands.hpp"

#include "bridge/fleet_keys.hpp"
#include "client/daemon_client.hpp"
#include "tools/commands.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

namespace {

std::string quoted_list(const std::vector<std::string> &subjects, const char *indent) {
  std::string text;
  for (const std::string &subject : subjects)
    text += fmt::format("{}\"{}\"\n", indent, subject);
  return text;
}

} // namespace

std::string fleet_permissions(const std::string &router, const std::string &lists_bucket,
                              const std::string &routers_bucket, const std::string &stream) {
  const std::string lists = "KV_" + lists_bucket;
  const std::vector<std::string> publish{
      // The streams' state, and the lists' bucket read through consumers
      // of its own (a watch, the updates from a revision on) with their
      // flow control.
      "$JS.API.INFO",
      "$JS.API.STREAM.NAMES",
      "$JS.API.STREAM.INFO." + lists,
      "$JS.API.STREAM.INFO.KV_" + routers_bucket,
      "$JS.API.STREAM.INFO." + stream,
      "$JS.API.CONSUMER.CREATE." + lists,
      "$JS.API.CONSUMER.CREATE." + lists + ".>",
      "$JS.API.CONSUMER.INFO." + lists + ".>",
      "$JS.API.CONSUMER.DELETE." + lists + ".>",
      "$JS.FC." + lists + ".>",
      // Its own health (written, and read back at its start to see that
      // no other bridge runs with its name) and its own learning, nothing
      // of another router's.
      "$KV." + routers_bucket + "." + router,
      "$JS.API.DIRECT.GET.KV_" + routers_bucket + ".$KV." + routers_bucket + "." + router,
      std::string(fleet::events_subject_prefix) + "." + router + ".>",
  };
  const std::vector<std::string> subscribe{fleet::router_inbox(router) + ".>"};
  return fmt::format("# The server's permissions for router {}'s credentials (veskorin fleet "
                     "permissions {}):\n"
                     "# put them in that user's entry of the server's authorization.\n"
                     "permissions: {{\n"
                     "  publish: {{\n    allow: [\n{}    ]\n  }}\n"
                     "  subscribe: {{\n    allow: [\n{}    ]\n  }}\n"
                     "}}\n",
                     router, router, quoted_list(publish, "      "),
                     quoted_list(subscribe, "      "));
}

int run_fleet_permissions(const fleet_options &options, std::ostream &out, std::ostream &err) {
  if (!fleet::valid_router_name(options.router)) {
    fmt::print(err, "{}: a router's name is letters, digits, '_' and '-', at most 64 of them\n",
               options.router);
    return exit_bad_input;
  }
  fmt::print(
      out, "{}",
      fleet_permissions(options.router, options.bucket, options.routers_bucket, options.stream));
  return exit_ok;
}

int run_fleet_init(const fleet_options &options, fleet::server_connection &server,
                   std::ostream &out, std::ostream &err) {
  std::string problem;
  for (auto [name, max_age] : {std::pair{options.bucket, std::int64_t{0}},
                               std::pair{options.routers_bucket, fleet::routers_max_age_ms}}) {
    kvStore *bucket = fleet::open_bucket(server, name, max_age, problem);
    if (!bucket) {
      fmt::print(err, "{}\n", problem);
      return exit_unreachable;
    }
    kvStore_Destroy(bucket);
    fmt::print(out, "bucket {}: ready\n", name);
  }
  if (!fleet::ensure_stream(server, options.stream,
                            std::string(fleet::events_subject_prefix) + ".>", options.events_limits,
                            problem)) {
    fmt::print(err, "{}\n", problem);
    return exit_unreachable;
  }
  fmt::print(out, "stream {}: ready (when made here: at most {} bytes and {} messages, a week)\n",
             options.stream, options.events_limits.max_bytes, options.events_limits.max_messages);
  return exit_ok;
}
