// The commands that talk to a running veskorind, apart from their command
// line, so that tests run them as the command does. Each says what failed
// and exits 2 when the daemon cannot be reached or refuses.
#pragma once

#include "tools/commands.hpp"

#include "frontend/runtime_sockets.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// Every command that talks to the daemon also reads the list names of
// `lists_file` ("": as names_for_command finds them).

struct ctl_options {
  std::vector<std::string> words; // add|del ID RANGE...
  std::string file;               // control lines, "-" for stdin; "" for none
  std::string runtime_dir = default_runtime_dir;
  std::string lists_file;
  // Replace the static entries of the lists the lines name (restore
  // --flush): one group, the deletes of the entries not named first.
  bool flush = false;
  // As ipset's -exist: a delete of a range the list does not hold is no
  // fault (an add of one it holds never is).
  bool exist = false;
};

// Prints what was sent and what the module did with it. 0 every record
// carried out; 1 a bad line (nothing sent) or a record the module
// refused; 2 not reachable or refused.
[[nodiscard]] int run_ctl(const ctl_options &options, std::ostream &out, std::ostream &err);

struct flush_options {
  std::string list; // a number or a name
  std::string runtime_dir = default_runtime_dir;
  std::string lists_file;
};

// Deletes every entry of the list, static and learned. 0 flushed; 1 no
// such list, or the module refused a delete; 2 not reachable or refused.
[[nodiscard]] int run_flush(const flush_options &options, std::ostream &out, std::ostream &err);

struct test_options {
  std::string list;    // a number or a name
  std::string address; // A.B.C.D
  bool quiet = false;
  std::string runtime_dir = default_runtime_dir;
  std::string lists_file;
};

// 0 the module's search finds a range of the list holding the address, 1
// it does not, 2 it cannot be asked (bad words, no daemon).
[[nodiscard]] int run_test(const test_options &options, std::ostream &out, std::ostream &err);

struct list_options {
  std::vector<std::string> lists; // numbers or names; none: every list
  std::string format = "text";    // or "json"
  bool terse = false;             // each list's header (its counts) alone, no entries
  std::string runtime_dir = default_runtime_dir;
  std::string lists_file;
};

// 0 shown, 1 a bad word or no such list, 2 not reachable.
[[nodiscard]] int run_list(const list_options &options, std::ostream &out, std::ostream &err);

struct monitor_options {
  std::string format = "text"; // or "json"
  std::string runtime_dir = default_runtime_dir;
  std::string lists_file;
};

// Prints each notification datagram until SIGINT or SIGTERM, or until the
// daemon stops (0); 2 when the daemon is not reachable or refuses.
[[nodiscard]] int run_monitor(const monitor_options &options, std::ostream &out, std::ostream &err);

struct status_options {
  std::string format = "text";     // text, json or prometheus
  std::optional<std::string> list; // a number or a name
  bool save = false;               // the static entries as control lines
  std::string runtime_dir = default_runtime_dir;
  std::string lists_file;
  std::vector<std::string> save_lists; // with `save`: these lists alone
};

// 0 shown, 1 no such list, 2 not reachable or a broken answer.
[[nodiscard]] int run_status(const status_options &options, std::ostream &out, std::ostream &err);
