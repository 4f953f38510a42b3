// The structure of a rule file: the table header, chain declarations,
// rules and COMMIT. One rule's words are read in rule_words.cpp.
#include "frontend/rules.hpp"

#include "frontend/words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <unordered_set>

namespace {

bool is_verdict(const std::string &name) {
  return name == "ACCEPT" || name == "DROP" || name == "RETURN";
}

// A word as a message shows it: a very long one is cut short.
std::string shown(std::string_view word) {
  constexpr std::size_t longest = 24;
  if (word.size() <= longest)
    return std::string(word);
  return fmt::format("{}... ({} characters)", word.substr(0, longest), word.size());
}

// One counter of a chain: decimal digits, at most 64 bits.
bool is_counter(std::string_view digits, std::string_view word) {
  // A word that is not a number returns false and gets the caller's general message about bad
  // counters, while digits that do not fit throw with a message of their own: 18446744073709551615
  // is accepted, one more is out of range.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size())
    throw input_error(fmt::format("counter out of range in '{}' (at most 64 bits)", shown(word)));
  return true;
}

// "[packets:bytes]", as iptables-save writes a chain's counters.
bool is_counters(std::string_view word) {
  // The size is tested first because front() and back() need a character and size() - 2 must not
  // wrap below zero.
  if (word.size() < 2 || word.front() != '[' || word.back() != ']')
    return false;
  std::string_view inside = word.substr(1, word.size() - 2);
  // Splits at the first colon: "[12:840]" gives "12" and "840", while "[1:2:3]" leaves "2:3",
  // which is no counter.
  std::size_t colon = inside.find(':');
  return colon != std::string_view::npos && is_counter(inside.substr(0, colon), word) &&
         is_counter(inside.substr(colon + 1), word);
}

class rule_file_reader {
public:
  rule_file_reader(const std::string &name, diagnostics &errors, const list_name_lookup &names)
      : name_(name), errors_(errors), names_(names) {}

  void read(std::istream &in) {
    std::string text;
    unsigned number = 1;
    // The count moves on in the loop header, so blank lines and comments are counted too and
    // messages show the file's true line numbers.
    for (; std::getline(in, text); ++number) {
      if (is_blank_or_comment(text))
        continue;
      try {
        read_line(number, trim(text));
      } catch (const input_error &error) {
        report(number, error.what());
      }
    }
    if (table_line_ != 0)
      report(table_line_, "the filter table begun here has no COMMIT");
    // Comes last because it needs all the declarations. Its messages therefore follow those of the
    // lines, even where they concern an earlier line.
    check_jumps();
  }

  // Moves the set out, so it is called once, after read().
  rule_set take() { return std::move(set_); }

private:
  void report(unsigned line, std::string_view message) {
    errors_.push_back(fmt::format("{}:{}: {}", name_, line, message));
  }

  void read_line(unsigned number, std::string_view line) {
    std::vector<std::string_view> words = words_before_comment(line);
    // Narrows the line to the span from its first word to its last, which drops a trailing comment
    // from the text kept with a rule. The pointer arithmetic relies on the words being views into
    // this same line.
    if (!words.empty())
      line = std::string_view(words.front().data(), words.back().data() + words.back().size());
    std::string_view first = words.front();
    // Table headers and COMMIT are looked at before skipping_, or a skipped table could not be
    // closed.
    if (first.starts_with('*'))
      return open_table(number, words);
    if (first == "COMMIT")
      return commit(words);
    if (table_line_ == 0)
      throw input_error(fmt::format("'{}' stands outside a table (begin one with *filter)", first));
    if (skipping_)
      return;
    if (first.starts_with(':'))
      return declare_chain(number, words);
    if (first == "-A" || first == "--append")
      return append_rule(number, line, words);
    throw input_error(fmt::format("unknown line starting with '{}'", first));
  }

  // A table other than the filter table, or the filter table a second
  // time, is reported once; its lines up to COMMIT are skipped.
  void open_table(unsigned number, std::span<const std::string_view> words) {
    std::string_view table = words[0].substr(1);
    if (table_line_ != 0)
      throw input_error(fmt::format("'{}' inside a table, before its COMMIT", words[0]));
    table_line_ = number;
    skipping_ = true;
    if (table != kernel::filter_table)
      throw input_error(
          fmt::format("unknown table '{}': only the filter table is replayed", table));
    if (seen_table_)
      throw input_error("the filter table is given twice");
    skipping_ = false;
    seen_table_ = true;
    if (words.size() > 1)
      throw input_error(fmt::format("unexpected word '{}'", words[1]));
  }

  void commit(std::span<const std::string_view> words) {
    if (table_line_ == 0)
      throw input_error("COMMIT outside a table");
    // The table is closed even when extra words follow, so "COMMIT x" does not also bring a
    // message about an absent COMMIT.
    table_line_ = 0;
    skipping_ = false;
    if (words.size() > 1)
      throw input_error(fmt::format("unexpected word '{}'", words[1]));
  }

  void declare_chain(unsigned number, std::span<const std::string_view> words) {
    std::string name(words[0].substr(1));
    if (name.empty())
      throw input_error("':' needs a chain name");
    if (words.size() < 2)
      throw input_error(fmt::format("chain '{}' needs a policy", name));
    std::string policy(words[1]);
    // For ":INPUT ACCEPT [0:0]" the name is INPUT and the policy ACCEPT. A built-in chain needs a
    // real policy, a user chain the placeholder "-".
    bool builtin = is_builtin_chain(name);
    if (builtin && policy != "ACCEPT" && policy != "DROP")
      throw input_error(
          fmt::format("policy '{}' of chain {} is neither ACCEPT nor DROP", policy, name));
    if (!builtin && policy != "-")
      throw input_error(fmt::format("user chain '{}' takes '-' as policy, not '{}'", name, policy));
    // Such a name could not be jumped to: after -j these words already mean a verdict, the
    // extension target or an absent value.
    if (!builtin && (is_verdict(name) || name == "VESKORIN" || name.starts_with('-')))
      throw input_error(fmt::format("'{}' cannot name a chain", name));
    if (words.size() > 2 && !is_counters(words[2]))
      throw input_error(
          fmt::format("bad counters '{}' (expected [packets:bytes])", shown(words[2])));
    if (words.size() > 3)
      throw input_error(fmt::format("unexpected word '{}'", words[3]));
    // The name is recorded only after the other checks pass, so a chain refused above stays
    // undeclared and rules appended to it are reported as well. Built-in names are entered too,
    // which catches a second ":INPUT".
    if (!declared_.insert(name).second)
      throw input_error(fmt::format("chain '{}' is declared twice", name));
    set_.chains.push_back(chain_declaration{number, name, policy});
  }

  bool known_chain(const std::string &name) const {
    return is_builtin_chain(name) || declared_.contains(name);
  }

  void append_rule(unsigned number, std::string_view line,
                   std::span<const std::string_view> words) {
    if (words.size() < 2)
      throw input_error(fmt::format("{} needs a chain", words[0]));
    std::string chain(words[1]);
    if (!known_chain(chain))
      throw input_error(fmt::format("chain '{}' is not declared", chain));
    kernel::rule_spec request = parse_rule_words(words.subspan(2), names_);
    check_interfaces(chain, request.transport);
    set_.rules.push_back(rule_line{number, chain, std::move(request), std::string(line)});
  }

  // Packets of OUTPUT come from this host and those of INPUT end here: the
  // one has no input interface, the other no output interface.
  static void check_interfaces(const std::string &chain, const kernel::transport_part &transport) {
    if (chain == kernel::output_chain && !transport.in.name.empty())
      throw input_error(fmt::format("-i cannot be used in {}: its packets come from this host",
                                    kernel::output_chain));
    if (chain == kernel::input_chain && !transport.out.name.empty())
      throw input_error(fmt::format("-o cannot be used in {}: its packets end at this host",
                                    kernel::input_chain));
  }

  // A jump may name a user chain declared further down the table.
  void check_jumps() {
    for (const rule_line &rule : set_.rules) {
      const std::string &verdict = rule.request.verdict;
      // Goes first because known_chain is also true for built-in chains. An empty verdict, as a
      // rule with -j VESKORIN or without -j has, passes all three tests. A user chain declared as
      // "veskorin" is a valid jump, so the spelling hint is given only when no such chain exists.
      if (is_builtin_chain(verdict))
        report(rule.line, fmt::format("-j {}: a rule cannot jump to a built-in chain", verdict));
      else if (!known_chain(verdict) && lower_case(verdict) == "veskorin")
        report(rule.line, fmt::format("unknown target '{}' (the target is VESKORIN)", verdict));
      else if (!verdict.empty() && !is_verdict(verdict) && !known_chain(verdict))
        report(rule.line, fmt::format("unknown target or chain '{}'", verdict));
    }
  }

  const std::string &name_;
  diagnostics &errors_;
  const list_name_lookup &names_;
  unsigned table_line_ = 0; // line of the open table's header, 0 outside
  bool seen_table_ = false;
  bool skipping_ = false; // inside a table that is not replayed
  rule_set set_;
  std::unordered_set<std::string> declared_; // names of the chains declared so far
};

} // namespace

bool is_builtin_chain(const std::string &name) {
  return std::any_of(std::begin(kernel::builtin_chains), std::end(kernel::builtin_chains),
                     [&](const char *builtin) { return name == builtin; });
}

std::string chain_option_error(const std::string &name) {
  std::string message =
      fmt::format("--chain takes a chain that packets enter, {}, {} or {}, not '{}'",
                  kernel::input_chain, kernel::forward_chain, kernel::output_chain, name);
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper != name && is_builtin_chain(upper))
    message += fmt::format(" (did you mean {}?)", upper);
  return message;
}

// Built-in chains count as present even when the file does not declare them.
bool rule_set::has_chain(const std::string &name) const {
  return is_builtin_chain(name) ||
         std::any_of(chains.begin(), chains.end(),
                     [&](const chain_declaration &chain) { return chain.name == name; });
}

bool rule_set::tests_interfaces() const {
  return std::any_of(rules.begin(), rules.end(), [](const rule_line &rule) {
    return !rule.request.transport.in.name.empty() || !rule.request.transport.out.name.empty();
  });
}

rule_set parse_rules(const std::string &name, std::istream &in, diagnostics &errors,
                     const list_name_lookup &names) {
  rule_file_reader reader(name, errors, names);
  reader.read(in);
  return reader.take();
}
