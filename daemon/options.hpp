// The command line of veskorind:
//
//   veskorind --rules FILE [--queue N|N-M]... [--cpus LIST] [--queue-spin MICROSECONDS]
//             [--fail-open|--fail-closed] [--queue-length N] [--chain CHAIN] [--control FILE]
//             [--lists-file FILE]
//             [--runtime-dir DIR] [--group NAME] [--event-queue N]
//             [--start-jiffies N] [--verbose] [--fast-path IFACE]... [--fast-path-mark BIT]
//   veskorind --rules FILE --capture CAPTURE... [--control FILE] [--chain CHAIN]
//             [--lists-file FILE] [--drain]
#pragma once

#include "boundary/kernel.hpp"
#include "daemon/queue/queue.hpp"
#include "frontend/runtime_sockets.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veskorind {

struct daemon_options {
  std::string rules;
  std::vector<std::uint16_t> queues; // in the order given, each once; 0 when none is given
  // With several queues each has a thread of its own, the i-th pinned to
  // cpus[i % cpus.size()]; none: not pinned.
  std::vector<unsigned int> cpus;
  // With several queues, how long each worker goes on reading its empty
  // queue before it sleeps in poll; 0: it does not spin.
  std::chrono::microseconds queue_spin{0};
  queue_binding binding;
  std::string chain = "INPUT";
  // Interfaces at whose ingress the fast path decides what it can prove of
  // `chain`; none: every packet goes to the queue.
  std::vector<std::string> fast_path;
  std::uint32_t fast_path_mark = 0x40000000; // one bit: the queue rule skips packets that carry it
  std::string control;                       // "" for none
  // The names that rules and control lines may give lists; "" for the
  // commands' default (choose_names_file).
  std::string lists_file;
  std::string runtime_dir = default_runtime_dir;
  std::string group;                // of the socket files; "" for the daemon's own
  std::size_t event_queue = 256;    // datagrams each events listener may fall behind by
  std::optional<u32> start_jiffies; // none: the stand-in's default
  bool verbose = false;
  std::string metrics_file; // "" for none
  // A dry run on these captures ("-" for standard input), merged by time
  // as a replay merges them; none in service.
  std::vector<std::string> captures;
  // A dry run goes on after the last packet until no entry is left to
  // expire and no notification waits.
  bool drain = false;
};

// Reads the command line into `options`. Returns the exit status when the
// daemon should not run (help asked for: 0; a bad command line: 1, after
// the message on stderr).
[[nodiscard]] std::optional<int> parse_command_line(int argc, const char *const *argv,
                                                    daemon_options &options);

// The queue numbers of "N" or "N-M" words, each once, in order. Throws
// std::invalid_argument naming the word at fault.
[[nodiscard]] std::vector<std::uint16_t> parse_queues(const std::vector<std::string> &words);

// The mark of "--fast-path-mark WORD", decimal or 0x hexadecimal, one bit.
// Throws std::invalid_argument naming the word.
[[nodiscard]] std::uint32_t parse_mark(const std::string &word);

// The CPU numbers of "N" or "N-M" words, each once, in order. Throws
// std::invalid_argument naming the word at fault.
[[nodiscard]] std::vector<unsigned int> parse_cpus(const std::vector<std::string> &words);

} // namespace veskorind
