// How long packets wait during a reload: the daemon's rule table
// replaces a set of N rules by another of N rules in bounded steps, and a
// batch of packets runs between any two of them, so the longest step is
// the longest wait. Its peer in the same run is the same replacement done
// in one go, which packets would wait for whole.
//
//   veskorin_reload_wait [N...]     (default: 10000 30000)
//
// Each figure is the median of 5 runs on a fresh module; the sets are
// those of a busy router: block-list matches, learning targets and plain
// address rules, a fifth of them in a user chain.
#include "daemon/core/rule_table.hpp"

#include "frontend/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int runs = 5;

std::string rule_file(std::size_t rules, unsigned int variant) {
  std::string text = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:seen - [0:0]\n";
  for (std::size_t i = 0; i < rules; ++i) {
    std::string chain = i % 5 == 4 ? "seen" : (i % 2 == 0 ? "INPUT" : "FORWARD");
    std::string address = fmt::format("10.{}.{}.{}", variant, (i >> 8) & 255, i & 255);
    switch (i % 4) {
    case 0:
      text += fmt::format("-A {} -m veskorin --src-id {} -j DROP\n", chain, 1 + i % 50);
      break;
    case 1:
      text += fmt::format("-A {} -p udp -s {} -j VESKORIN --id {} --dir src --timeout 60\n", chain,
                          address, 51 + i % 50);
      break;
    default:
      text += fmt::format("-A {} -s {}/32 -j ACCEPT\n", chain, address);
      break;
    }
  }
  text += "-A INPUT -j seen\nCOMMIT\n";
  return text;
}

rule_set parsed(const std::string &text) {
  diagnostics errors;
  std::istringstream in(text);
  rule_set rules = parse_rules("rules", in, errors);
  if (!errors.empty()) {
    fmt::print(stderr, "{}\n", errors.front());
    std::exit(1);
  }
  return rules;
}

double milliseconds(clock_type::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct figures {
  double longest_step = 0; // ms
  double median_step = 0;
  double whole_in_steps = 0;
  double at_once = 0;
  std::size_t steps = 0;
};

figures measure(std::size_t rules) {
  std::string old_text = rule_file(rules, 1);
  std::string new_text = rule_file(rules, 2);
  std::vector<double> longest, typical, whole, at_once;
  std::size_t steps = 0;
  for (int run = 0; run < runs; ++run) {
    {
      module_session module;
      veskorind::rule_table table;
      if (!table.replace("old", parsed(old_text)).empty())
        std::exit(1);
      table.begin("new", parsed(new_text));
      std::vector<double> each;
      clock_type::time_point began = clock_type::now();
      for (bool over = false; !over;) {
        clock_type::time_point before = clock_type::now();
        over = table.step();
        each.push_back(milliseconds(clock_type::now() - before));
      }
      whole.push_back(milliseconds(clock_type::now() - began));
      steps = each.size();
      longest.push_back(*std::max_element(each.begin(), each.end()));
      typical.push_back(median(each));
      if (!table.finished().empty())
        std::exit(1);
      table.clear();
      (void)module.shut_down();
    }
    {
      module_session module;
      veskorind::rule_table table;
      if (!table.replace("old", parsed(old_text)).empty())
        std::exit(1);
      clock_type::time_point before = clock_type::now();
      if (!table.replace("new", parsed(new_text)).empty())
        std::exit(1);
      at_once.push_back(milliseconds(clock_type::now() - before));
      table.clear();
      (void)module.shut_down();
    }
  }
  return figures{median(longest), median(typical), median(whole), median(at_once), steps};
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i)
    sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty())
    sizes = {10'000, 30'000};
  fmt::print("| rules | steps | median step | longest step (packets wait) | all steps | in one go "
             "(peer) | longest step / in one go |\n|---:|---:|---:|---:|---:|---:|---:|\n");
  for (std::size_t rules : sizes) {
    figures f = measure(rules);
    fmt::print("| {} | {} | {:.3f} ms | {:.3f} ms | {:.1f} ms | {:.1f} ms | {:.3f} |\n", rules,
               f.steps, f.median_step, f.longest_step, f.whole_in_steps, f.at_once,
               f.longest_step / f.at_once);
  }
}
