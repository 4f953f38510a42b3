#include "report/list_names.hpp"

#include "frontend/input_error.hpp"
#include "frontend/input_file.hpp"
#include "frontend/words.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace {

constexpr std::size_t longest_name = 64;

bool is_name(std::string_view word) {
  if (word.empty() || word.size() > longest_name)
    return false;
  if (!std::isalpha(static_cast<unsigned char>(word[0])) && word[0] != '_')
    return false;
  for (char c : word)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
      return false;
  return true;
}

bool is_number(std::string_view word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

list_names list_names::load(const std::string &path, bool required) {
  list_names names;
  names.path_ = path;
  std::error_code error;
  if (!required && !std::filesystem::exists(path, error) && !error)
    return names;
  std::istringstream in(read_input(path));
  std::map<std::string, unsigned, std::less<>> line_of_name;
  std::map<u32, unsigned> line_of_id;
  std::string line;
  for (unsigned number = 1; std::getline(in, line); ++number) {
    std::vector<std::string_view> words = words_before_comment(line);
    if (words.empty())
      continue;
    auto fault = [&](const std::string &message) {
      return input_error(fmt::format("{}:{}: {}", input_name(path), number, message));
    };
    if (words.size() != 2)
      throw fault("a line names one list: ID NAME");
    u32 id = 0;
    try {
      id = parse_u32(words[0], "a list id");
    } catch (const input_error &bad) {
      throw fault(bad.what());
    }
    std::string name(words[1]);
    if (!is_name(name))
      throw fault(fmt::format("'{}' is not a list name: it starts with a letter or '_' and holds "
                              "letters, digits and _.- (at most {})",
                              name, longest_name));
    if (auto seen = line_of_id.find(id); seen != line_of_id.end())
      throw fault(fmt::format("list {} is named already, on line {}", id, seen->second));
    if (auto seen = line_of_name.find(name); seen != line_of_name.end())
      throw fault(fmt::format("the name '{}' is taken already, on line {}", name, seen->second));
    line_of_id[id] = number;
    line_of_name[name] = number;
    names.names_[id] = name;
    names.ids_[name] = id;
  }
  return names;
}

u32 list_names::resolve(std::string_view word) const {
  if (is_number(word))
    return parse_u32(word, "a list");
  if (auto found = ids_.find(word); found != ids_.end())
    return found->second;
  if (names_.empty())
    throw input_error(fmt::format("'{}' is not a list number, and no list has a name{}", word,
                                  path_.empty() ? "" : fmt::format(" in {}", path_)));
  std::string known;
  for (const auto &[name, id] : ids_)
    known += fmt::format("{}{}", known.empty() ? "" : ", ", name);
  throw input_error(fmt::format("no list is named '{}' in {} (it names {})", word, path_, known));
}

std::optional<std::string> list_names::name_of(u32 id) const {
  if (auto found = names_.find(id); found != names_.end())
    return found->second;
  return std::nullopt;
}

std::string list_names::label(u32 id) const {
  std::optional<std::string> name = name_of(id);
  return name ? fmt::format("{} ({})", id, *name) : std::to_string(id);
}

std::string list_names::numbered_control(const std::string &text) const {
  if (ids_.empty())
    return text;
  std::string result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    std::vector<std::string_view> words = words_before_comment(line);
    std::size_t op = !words.empty() && words[0].starts_with('@') ? 1 : 0;
    if (words.size() > op + 1 && (words[op] == "add" || words[op] == "del")) {
      std::string_view list = words[op + 1];
      if (auto found = ids_.find(list); found != ids_.end()) {
        auto at = static_cast<std::size_t>(list.data() - line.data());
        line.replace(at, list.size(), std::to_string(found->second));
      }
    }
    result += line;
    if (end == std::string::npos)
      break;
    result += '\n';
    start = end + 1;
  }
  return result;
}

std::optional<list_names> names_for_command(const std::string &given, std::ostream &err) {
  try {
    return given.empty() ? list_names::load(default_lists_file, false)
                         : list_names::load(given, true);
  } catch (const input_error &error) {
    fmt::print(err, "{}\n", error.what());
    return std::nullopt;
  }
}
