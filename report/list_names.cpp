#include "report/list_names.hpp"

#include "frontend/input_error.hpp"
#include "frontend/words.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t longest_name = 64;
constexpr std::size_t longest_shown_word = 40;
// How many names an unknown name's message lists before "and N more".
constexpr std::size_t names_shown = 8;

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

bool is_control_line(const std::vector<std::string_view> &words) {
  return words[0] == "add" || words[0] == "del" || words[0].starts_with('@');
}

// Closes the descriptor it holds.
class descriptor {
public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  descriptor(const descriptor &) = delete;
  descriptor &operator=(const descriptor &) = delete;
  [[nodiscard]] int get() const { return fd_; }

private:
  int fd_;
};

std::string why_not_trusted(const struct stat &status) {
  if (!S_ISREG(status.st_mode))
    return "not a regular file";
  if (status.st_uid != 0 && status.st_uid != ::geteuid())
    return fmt::format("owned by uid {}, neither root nor this user (uid {}): refused, since its "
                       "owner could point a name at another list",
                       status.st_uid, ::geteuid());
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("writable by {} (mode {:04o}): refused, since they could point a name at "
                       "another list (chmod go-w)",
                       (status.st_mode & S_IWOTH) != 0 ? "everyone" : "its group",
                       status.st_mode & 07777);
  if (static_cast<std::uintmax_t>(status.st_size) > largest_names_file)
    return fmt::format("larger than {} bytes: too large for a names file", largest_names_file);
  return "";
}

// The file's bytes, or none when it is absent and `required` is false.
// Opened without blocking, so that a FIFO is refused rather than waited on.
std::optional<std::string> read_names_file(const std::string &path, bool required) {
  descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0 && errno == ENOENT && !required)
    return std::nullopt;
  if (in.get() < 0)
    throw input_error(fmt::format("{}: cannot be opened: {}", path, std::strerror(errno)));
  struct stat status {};
  if (::fstat(in.get(), &status) != 0)
    throw input_error(fmt::format("{}: cannot be looked at: {}", path, std::strerror(errno)));
  if (std::string problem = why_not_trusted(status); !problem.empty())
    throw input_error(fmt::format("{}: {}", path, problem));
  // The size was looked at already; reading stops past the cap anyway, for
  // a file that grows meanwhile.
  std::string bytes(largest_names_file + 1, '\0');
  std::size_t held = 0;
  while (held < bytes.size()) {
    ssize_t got = ::read(in.get(), bytes.data() + held, bytes.size() - held);
    if (got == 0)
      break;
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      throw input_error(fmt::format("{}: cannot read: {}", path, std::strerror(errno)));
    held += static_cast<std::size_t>(got);
  }
  if (held > largest_names_file)
    throw input_error(fmt::format("{}: larger than {} bytes: too large for a names file", path,
                                  largest_names_file));
  bytes.resize(held);
  return bytes;
}

u32 list_id_of(std::string_view word) {
  if (!is_number(word))
    throw input_error(fmt::format("bad number '{}' for a list id", shown_word(word)));
  try {
    return parse_u32(word, "a list id");
  } catch (const input_error &) {
    throw input_error(fmt::format("a list id '{}' is beyond 32 bits", shown_word(word)));
  }
}

} // namespace

std::string shown_word(std::string_view word) {
  std::string shown;
  std::string_view kept = word.substr(0, longest_shown_word);
  for (char c : kept) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\')
      shown += c;
    else
      shown += fmt::format("\\x{:02x}", byte);
  }
  if (kept.size() < word.size())
    shown += "...";
  return shown;
}

list_names list_names::load(const std::string &path, bool required) {
  list_names names;
  names.path_ = path;
  if (std::optional<std::string> text = read_names_file(path, required))
    names.read_lines(*text);
  return names;
}

void list_names::read_lines(const std::string &text) {
  std::map<std::string, unsigned, std::less<>> line_of_name;
  std::map<u32, unsigned> line_of_id;
  std::string_view rest = text;
  for (unsigned number = 1; !rest.empty(); ++number) {
    std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    std::vector<std::string_view> words = words_before_comment(line);
    if (words.empty())
      continue;
    auto fault = [&](const std::string &message) {
      return input_error(
          fmt::format("{}:{}: {} (a names file, of lines ID NAME)", path_, number, message));
    };
    if (is_control_line(words))
      throw fault(fmt::format("a control line, of the kind that start lists hold (the daemon's "
                              "is /etc/veskorin/start.ctl), where a list's name was expected"));
    if (words.size() != 2)
      throw fault("a line names one list: ID NAME");
    u32 id = 0;
    try {
      id = list_id_of(words[0]);
    } catch (const input_error &bad) {
      throw fault(bad.what());
    }
    std::string name(words[1]);
    if (!is_name(name))
      throw fault(fmt::format("'{}' is not a list name: it starts with a letter or '_' and holds "
                              "letters, digits and _.- (at most {})",
                              shown_word(name), longest_name));
    if (auto seen = line_of_id.find(id); seen != line_of_id.end())
      throw fault(fmt::format("list {} is named already, on line {}", id, seen->second));
    auto [seen, fresh] = line_of_name.try_emplace(name, number);
    if (!fresh)
      throw fault(fmt::format("the name '{}' is taken already, on line {}", name, seen->second));
    line_of_id[id] = number;
    names_[id] = name;
    ids_.emplace(std::move(name), id);
  }
}

u32 list_names::resolve(std::string_view word) const {
  if (is_number(word))
    return list_id_of(word);
  if (auto found = ids_.find(word); found != ids_.end())
    return found->second;
  if (ids_.empty())
    throw input_error(
        fmt::format("no list is named '{}' (no names file gives names)", shown_word(word)));
  std::string known;
  std::size_t listed = 0;
  for (const auto &[name, id] : ids_) {
    if (listed++ == names_shown)
      break;
    known += fmt::format("{}{}", known.empty() ? "" : ", ", name);
  }
  if (ids_.size() > names_shown)
    known += fmt::format(" and {} more", ids_.size() - names_shown);
  throw input_error(fmt::format("no list is named '{}' (names: {})", shown_word(word), known));
}

list_name_lookup list_names::lookup() const {
  return [this](std::string_view word) -> std::optional<u32> {
    if (word.empty() || (word[0] >= '0' && word[0] <= '9'))
      return std::nullopt;
    return resolve(word);
  };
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

names_file_choice choose_names_file(const std::string &given) {
  if (!given.empty())
    return {.path = given, .required = true, .warning = ""};
  if (const char *variable = std::getenv(names_file_variable))
    return {.path = variable, .required = true, .warning = ""};
  if (::access(default_names_file, F_OK) == 0 || ::access(old_names_file, F_OK) != 0)
    return {.path = default_names_file, .required = false, .warning = ""};
  return {.path = old_names_file,
          .required = true,
          .warning = fmt::format("reading the names of {}, the names file's old name: rename it "
                                 "to {} (the old name is read for this release only)",
                                 old_names_file, default_names_file)};
}

list_names names_file_choice::load() const {
  return path.empty() ? list_names{} : list_names::load(path, required);
}

std::optional<list_names> names_for_command(const std::string &given, std::ostream &err) {
  names_file_choice choice = choose_names_file(given);
  if (!choice.warning.empty())
    fmt::print(err, "veskorin: warning: {}\n", choice.warning);
  try {
    return choice.load();
  } catch (const input_error &error) {
    fmt::print(err, "{}\n", error.what());
    return std::nullopt;
  }
}
