#include "daemon/options.hpp"

#include "daemon/core/queue_spin.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>

#include <sched.h>
#include <stdexcept>

namespace veskorind {

namespace {

constexpr unsigned largest_queue = 65535;

// `text` is one end of a range and `word` the whole argument, kept for the message.
// std::from_chars skips no blanks and takes no sign here, and the test of `end` refuses leftovers,
// so "12x", "-5", "3-" and "1-2-3" all fail.
std::uint16_t queue_number(std::string_view text, std::string_view word) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      value > largest_queue)
    throw std::invalid_argument(fmt::format(
        "--queue takes N or N-M, queue numbers from 0 to {}, not '{}'", largest_queue, word));
  // Loses nothing, since larger values were refused above.
  return static_cast<std::uint16_t>(value);
}

// CPU_SETSIZE is how many CPUs a cpu_set_t can hold, so the largest number taken is one less;
// hence >= here, where queue_number has >.
unsigned int cpu_number(std::string_view text, std::string_view word) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      value >= CPU_SETSIZE)
    throw std::invalid_argument(fmt::format(
        "--cpus takes N or N-M, CPU numbers from 0 to {}, not '{}'", CPU_SETSIZE - 1, word));
  return value;
}

} // namespace

std::vector<std::uint16_t> parse_queues(const std::vector<std::string> &words) {
  std::vector<std::uint16_t> queues;
  for (const std::string &word : words) {
    std::string_view text = word;
    std::size_t dash = text.find('-');
    // Without a dash, substr(0, npos) is the whole word, and the range is that one number.
    std::uint16_t first = queue_number(text.substr(0, dash), word);
    std::uint16_t last =
        dash == std::string_view::npos ? first : queue_number(text.substr(dash + 1), word);
    if (last < first)
      throw std::invalid_argument(fmt::format("--queue {}: the range ends before it starts", word));
    // The counter is wider than a queue number on purpose: a 16-bit one would wrap from 65535 to 0
    // and never pass a `last` of 65535. Overlapping words add a number once, so "0-2" and "1-4"
    // give 0, 1, 2, 3, 4.
    for (unsigned number = first; number <= last; ++number)
      if (std::find(queues.begin(), queues.end(), number) == queues.end())
        queues.push_back(static_cast<std::uint16_t>(number));
  }
  if (queues.empty())
    queues.push_back(0);
  return queues;
}

// Keeps the order in which CPUs are first named, because queues are paired with them by position:
// "3" and "1-3" give 3, 1, 2. With no words the list stays empty, whereas parse_queues falls back
// to queue 0.
std::vector<unsigned int> parse_cpus(const std::vector<std::string> &words) {
  std::vector<unsigned int> cpus;
  for (const std::string &word : words) {
    std::string_view text = word;
    std::size_t dash = text.find('-');
    unsigned int first = cpu_number(text.substr(0, dash), word);
    unsigned int last =
        dash == std::string_view::npos ? first : cpu_number(text.substr(dash + 1), word);
    if (last < first)
      throw std::invalid_argument(fmt::format("--cpus {}: the range ends before it starts", word));
    for (unsigned int cpu = first; cpu <= last; ++cpu)
      if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end())
        cpus.push_back(cpu);
  }
  return cpus;
}

std::uint32_t parse_mark(const std::string &word) {
  std::uint32_t mark = 0;
  const bool hex = word.starts_with("0x") || word.starts_with("0X");
  const char *begin = word.data() + (hex ? 2 : 0);
  const char *end = word.data() + word.size();
  const auto [stop, error] = std::from_chars(begin, end, mark, hex ? 16 : 10);
  if (begin == end || error != std::errc{} || stop != end || std::popcount(mark) != 1)
    throw std::invalid_argument(
        fmt::format("--fast-path-mark {}: give one bit of the mark, such as 0x40000000", word));
  return mark;
}

std::optional<int> parse_command_line(int argc, const char *const *argv, daemon_options &options) {
  CLI::App app{"Filter the kernel's queued packets through veskorin rules in the hosted module",
               "veskorind"};
  std::vector<std::string> queues;
  std::vector<std::string> cpus;
  unsigned queue_spin = 0;
  app.set_version_flag("--version", "veskorind " VESKORIN_VERSION);
  app.add_option("--rules", options.rules, "Rule file in the style of iptables-save")->required();
  // Options of the daemon on the kernel's queue, which a dry run refuses
  // rather than ignores.
  std::vector<const CLI::Option *> live_only;
  live_only.push_back(
      app.add_option("--queue", queues, "Packet queue numbers to bind, N or N-M (default 0)"));
  live_only.push_back(
      app.add_option(
             "--cpus", cpus,
             "With several queues, pin the thread of the i-th queue to the i-th of these CPUs "
             "(N or N-M, comma-separated; the list repeats when it is shorter)")
          ->delimiter(','));
  live_only.push_back(
      app.add_option("--queue-spin", queue_spin,
                     "With several queues, each worker goes on reading its queue without sleeping "
                     "until it has stayed empty this many microseconds (0: it sleeps at once)")
          ->check(CLI::Range(0u, static_cast<unsigned>(longest_spin.count())))
          ->capture_default_str());
  bool fail_open = false, fail_closed = false;
  auto *open_flag = app.add_flag("--fail-open", fail_open,
                                 "A packet that finds its queue full passes unfiltered (the "
                                 "default)");
  live_only.push_back(open_flag);
  live_only.push_back(
      app.add_flag("--fail-closed", fail_closed, "A packet that finds its queue full is dropped")
          ->excludes(open_flag));
  live_only.push_back(app.add_option("--queue-length", options.binding.length,
                                     "Packets each queue holds for the daemon before it is full")
                          ->check(CLI::Range(std::uint32_t{1}, std::uint32_t{1} << 20))
                          ->capture_default_str());
  app.add_option("--chain", options.chain,
                 "Chain for packets queued from PREROUTING or POSTROUTING")
      ->capture_default_str();
  app.add_option("--fast-path", options.fast_path,
                 "Decide at this interface's ingress, in the kernel, what the rules of --chain "
                 "prove; the rest goes to the queue (repeatable)")
      ->allow_extra_args(false);
  std::string mark;
  app.add_option("--fast-path-mark", mark,
                 "The one bit of the packet mark that the fast path sets on what it accepts and "
                 "the queue rule skips (default 0x40000000)");
  app.add_option("--control", options.control,
                 "Control lines (add|del ID RANGE) sent before the first packet; in a dry run a "
                 "line may start with its time, @SECONDS");
  app.add_option("--lists-file", options.lists_file,
                 "Names of lists, lines of ID NAME, that the rules and control lines may use "
                 "(default $VESKORIN_NAMES, else /etc/veskorin/names when it exists)");
  live_only.push_back(
      app.add_option("--runtime-dir", options.runtime_dir, "Directory of the daemon's sockets")
          ->capture_default_str());
  live_only.push_back(app.add_option("--group", options.group,
                                     "Group that may use the sockets (default: the daemon's own, "
                                     "root for a service run as root)"));
  live_only.push_back(app.add_option("--event-queue", options.event_queue,
                                     "Notification datagrams each events listener may fall "
                                     "behind by")
                          ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
                          ->capture_default_str());
  app.add_option("--start-jiffies", options.start_jiffies,
                 "The kernel's tick counter at the start (default: five minutes before it wraps)");
  app.add_flag("--verbose", options.verbose, "Log every notification datagram");
  live_only.push_back(
      app.add_option("--metrics-file", options.metrics_file,
                     "Write the status in the Prometheus text format to this file every 10 s"));
  app.add_option("--capture", options.captures,
                 "Dry run: read packets from these pcap or pcapng files (- for standard input), "
                 "merged by time, instead of the kernel's queue, and write what happens as JSON "
                 "Lines, as veskorin replay --format json writes it")
      ->expected(1, -1);
  app.add_flag("--drain", options.drain,
               "Dry run: go on after the last packet until every entry has expired and every "
               "notification is sent");
  try {
    app.parse(argc, argv);
    options.queues = parse_queues(queues);
    options.cpus = parse_cpus(cpus);
    options.queue_spin = std::chrono::microseconds(queue_spin);
    options.binding.fail_open = !fail_closed;
    if (options.drain && options.captures.empty())
      throw std::invalid_argument("--drain is for a dry run on --capture");
    if (!options.fast_path.empty() && !options.captures.empty())
      throw std::invalid_argument("--fast-path is for the kernel's queue, not a dry run");
    if (!mark.empty())
      options.fast_path_mark = parse_mark(mark);
    if (!options.captures.empty())
      for (const CLI::Option *option : live_only)
        if (option->count() != 0)
          throw std::invalid_argument(
              fmt::format("{} is for the daemon on the kernel's queue; a dry run on --capture "
                          "would ignore it: leave it out",
                          option->get_name()));
  } catch (const CLI::ParseError &error) {
    return app.exit(error) == 0 ? 0 : 1;
  } catch (const std::invalid_argument &error) {
    fmt::print(stderr, "{}\n", error.what());
    return 1;
  }
  return std::nullopt;
}

} // namespace veskorind
