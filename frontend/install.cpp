#include "frontend/install.hpp"

#include "kernel/host.hpp"

#include <fmt/format.h>

#include <map>

namespace {

// Jumps that the packet filter lets a packet nest; it refuses a rule that
// would allow more, as it refuses a loop.
constexpr unsigned int max_jump_nesting = 64;

// The packet filter's error numbers, in its own terms. They are the
// stand-in's numbers, not the C library's, so the text is the same on
// every build machine.
std::string error_text(int error) {
  switch (-error) {
  case kernel::error::noent:
    return fmt::format("error {}: no such table, chain or extension", error);
  case kernel::error::exist:
    return fmt::format("error {}: the chain exists already", error);
  case kernel::error::inval:
    return fmt::format("error {}: wrong rule data, or a check refused it", error);
  case kernel::error::loop:
    return fmt::format(
        "error {}: the jumps between chains would form a loop or nest deeper than {} jumps", error,
        max_jump_nesting);
  case kernel::error::nomem:
    return fmt::format("error {}: out of memory", error);
  default:
    return fmt::format("error {}", error);
  }
}

// The kernel log lines from `from` on, each after "; ".
std::string log_since(std::size_t from) {
  std::string lines;
  const std::vector<std::string> &log = kernel::log();
  for (std::size_t i = from; i < log.size(); ++i) {
    std::string line = log[i];
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    lines += "; kernel log: " + line;
  }
  return lines;
}

} // namespace

std::string install_chain(const std::string &name, const chain_declaration &chain,
                          const std::string &place) {
  int result = is_builtin_chain(place)
                   ? kernel::set_policy(kernel::filter_table, place,
                                        chain.policy == "DROP" ? NF_DROP : NF_ACCEPT)
                   : kernel::new_chain(kernel::filter_table, place);
  if (result == 0)
    return {};
  return fmt::format("{}:{}: the packet filter refused chain {} ({})", name, chain.line, chain.name,
                     error_text(result));
}

std::string install_rule(const std::string &name, const rule_line &rule, const std::string &place,
                         const std::string &jump_place) {
  std::size_t log_before = kernel::log().size();
  int result = 0;
  if (jump_place.empty()) {
    result = kernel::append_rule(kernel::filter_table, place, rule.request);
  } else {
    kernel::rule_spec moved = rule.request;
    moved.verdict = jump_place;
    result = kernel::append_rule(kernel::filter_table, place, moved);
  }
  if (result == 0)
    return {};
  return fmt::format("{}:{}: the packet filter refused the rule ({}){}", name, rule.line,
                     error_text(result), log_since(log_before));
}

diagnostics install_rules(const std::string &name, const rule_set &rules,
                          std::vector<installed_rule> &installed) {
  diagnostics errors;
  for (const chain_declaration &chain : rules.chains)
    if (std::string refused = install_chain(name, chain, chain.name); !refused.empty())
      errors.push_back(std::move(refused));
  std::map<std::string, std::size_t> in_chain;
  for (const rule_line &rule : rules.rules) {
    if (std::string refused = install_rule(name, rule, rule.chain, ""); !refused.empty()) {
      errors.push_back(std::move(refused));
      continue;
    }
    // The count rises for accepted rules only: if a chain's first rule is refused, its second gets
    // index 0. Counting starts at zero, so the index is right for a chain that was empty before.
    // The pointer leads into `rules`, which must outlive `installed`.
    installed.push_back(installed_rule{&rule, in_chain[rule.chain]++});
  }
  return errors;
}
