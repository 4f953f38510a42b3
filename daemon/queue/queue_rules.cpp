#include "daemon/queue/queue_rules.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

namespace veskorind {

namespace {

using json = nlohmann::json;

// The queues a rule sends to, first to last.
struct queue_span {
  unsigned first = 0, last = 0;
};

enum class fit { none, all, part };

fit fits(queue_span span, std::span<const std::uint16_t> queues) {
  unsigned ours = 0;
  for (unsigned q = span.first; q <= span.last; ++q)
    ours += std::ranges::find(queues, q) != queues.end() ? 1 : 0;
  if (ours == 0)
    return fit::none;
  return ours == span.last - span.first + 1 ? fit::all : fit::part;
}

void note(queue_rule_count &count, std::string problem) {
  if (count.problem.empty())
    count.problem = std::move(problem);
}

// Counts one rule that sends to `span` with `packets` (none: no counter).
void count_rule(queue_rule_count &count, queue_span span, std::optional<std::uint64_t> packets,
                std::span<const std::uint16_t> queues, const std::string &rule) {
  switch (fits(span, queues)) {
  case fit::none:
    return;
  case fit::part:
    note(count, fmt::format("{} sends to queues {}-{}, not all of them the daemon's", rule,
                            span.first, span.last));
    return;
  case fit::all:
    break;
  }
  ++count.rules;
  if (!packets)
    note(count, fmt::format("{} has no counter", rule));
  else
    count.packets += *packets;
}

std::optional<queue_span> nft_queue_span(const json &queue) {
  if (!queue.is_object())
    return std::nullopt;
  if (!queue.contains("num"))
    return queue_span{};
  const json &num = queue.at("num");
  if (num.is_number_unsigned())
    return queue_span{num.get<unsigned>(), num.get<unsigned>()};
  if (num.is_object() && num.contains("range") && num.at("range").is_array() &&
      num.at("range").size() == 2 && num.at("range")[0].is_number_unsigned() &&
      num.at("range")[1].is_number_unsigned())
    return queue_span{num.at("range")[0].get<unsigned>(), num.at("range")[1].get<unsigned>()};
  return std::nullopt;
}

void count_nft_rule(queue_rule_count &count, const json &rule,
                    std::span<const std::uint16_t> queues) {
  const json &expressions = rule.value("expr", json::array());
  if (!expressions.is_array())
    return;
  const std::string name =
      fmt::format("the nftables rule {} {} {} (handle {})", rule.value("family", "?"),
                  rule.value("table", "?"), rule.value("chain", "?"), rule.value("handle", 0));
  std::optional<std::uint64_t> packets;
  for (const json &expression : expressions) {
    if (!expression.is_object())
      continue;
    if (expression.contains("counter") && expression.at("counter").is_object())
      packets = expression.at("counter").value("packets", std::uint64_t{0});
    if (!expression.contains("queue"))
      continue;
    std::optional<queue_span> span = nft_queue_span(expression.at("queue"));
    if (!span) {
      note(count, fmt::format("{} chooses its queue by an expression", name));
      return;
    }
    count_rule(count, *span, packets, queues, name);
    return;
  }
}

std::optional<unsigned> number(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// "[P:B]" of a saved rule.
std::optional<std::uint64_t> saved_packets(std::string_view word) {
  if (word.size() < 5 || word.front() != '[' || word.back() != ']')
    return std::nullopt;
  std::string_view inside = word.substr(1, word.size() - 2);
  std::size_t colon = inside.find(':');
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(inside.data(), inside.data() + colon, value);
  if (colon == std::string_view::npos || error != std::errc{} || end != inside.data() + colon)
    return std::nullopt;
  return value;
}

} // namespace

void add_count(queue_rule_count &into, const queue_rule_count &more) {
  into.packets += more.packets;
  into.rules += more.rules;
  note(into, more.problem);
}

queue_rule_count count_nft_rules(std::string_view listing, std::span<const std::uint16_t> queues) {
  queue_rule_count count;
  json document = json::parse(listing, nullptr, false);
  if (document.is_discarded() || !document.is_object() || !document.contains("nftables") ||
      !document.at("nftables").is_array()) {
    count.problem = "nft printed no ruleset it could be read from";
    return count;
  }
  for (const json &item : document.at("nftables"))
    if (item.is_object() && item.contains("rule") && item.at("rule").is_object())
      count_nft_rule(count, item.at("rule"), queues);
  return count;
}

queue_rule_count count_iptables_rules(std::string_view saved,
                                      std::span<const std::uint16_t> queues) {
  queue_rule_count count;
  std::istringstream lines{std::string(saved)};
  std::string text, table;
  for (std::size_t number_of_line = 1; std::getline(lines, text); ++number_of_line) {
    if (text.starts_with('*'))
      table = text.substr(1);
    std::istringstream in(text);
    std::vector<std::string> words{std::istream_iterator<std::string>(in),
                                   std::istream_iterator<std::string>()};
    auto target = std::ranges::find(words, "NFQUEUE");
    if (target == words.end() || target == words.begin() || *(target - 1) != "-j")
      continue;
    std::optional<std::uint64_t> packets;
    if (!words.empty())
      packets = saved_packets(words.front());
    const std::string rule = fmt::format(
        "the iptables rule in table {} at line {} of iptables-save", table, number_of_line);
    queue_span span;
    bool readable = true;
    for (auto at = target + 1; at != words.end(); ++at) {
      if (at + 1 == words.end())
        break;
      if (*at == "--queue-num") {
        std::optional<unsigned> n = number(*(at + 1));
        readable = readable && n.has_value();
        span = {n.value_or(0), n.value_or(0)};
      } else if (*at == "--queue-balance") {
        std::string_view value = *(at + 1);
        std::size_t colon = value.find(':');
        std::optional<unsigned> first = number(value.substr(0, colon));
        std::optional<unsigned> last =
            colon == std::string_view::npos ? first : number(value.substr(colon + 1));
        readable = readable && first && last && *first <= *last;
        span = {first.value_or(0), last.value_or(0)};
      }
    }
    if (!readable) {
      note(count, fmt::format("{} names its queues in a way not understood", rule));
      continue;
    }
    count_rule(count, span, packets, queues, rule);
  }
  return count;
}

} // namespace veskorind
