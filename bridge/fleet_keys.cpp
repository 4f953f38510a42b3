#include "bridge/fleet_keys.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

namespace fleet {

namespace {

constexpr std::size_t hex_digits = 8;

// Size and digits are checked first, so from_chars cannot fail here: eight hex digits always fit a
// u32. "c0000200" gives 0xc0000200, while "C0000200" and "200" give none.
std::optional<u32> parse_hex_address(std::string_view text) {
  if (text.size() != hex_digits)
    return std::nullopt;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return std::nullopt;
  u32 value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

} // namespace

std::string entry_key(const shared_entry &entry) {
  return fmt::format("{}.{:08x}-{:08x}", entry.list, entry.low, entry.high);
}

std::optional<shared_entry> parse_entry_key(std::string_view key, std::string &problem) {
  std::size_t dot = key.find('.');
  if (dot == std::string_view::npos || dot == 0) {
    problem = "the key is not LIST.LOW-HIGH";
    return std::nullopt;
  }
  std::string_view list_text = key.substr(0, dot);
  u32 list = 0;
  auto [end, error] = std::from_chars(list_text.data(), list_text.data() + list_text.size(), list);
  // from_chars stops at the first character that is no digit, so `end` must reach the end of the
  // text: "2x" fails there, 4294967296 fails as out of range, and "02" fails on its leading zero
  // while "0" passes.
  if (error != std::errc() || end != list_text.data() + list_text.size() ||
      (list_text.size() > 1 && list_text[0] == '0')) {
    problem = "the list is not a number";
    return std::nullopt;
  }
  std::string_view range = key.substr(dot + 1);
  std::size_t dash = range.find('-');
  std::optional<u32> low, high;
  // A second dash stays in the high part and fails its length check.
  if (dash != std::string_view::npos) {
    low = parse_hex_address(range.substr(0, dash));
    high = parse_hex_address(range.substr(dash + 1));
  }
  if (!low || !high) {
    problem = "the range is not two addresses of eight lowercase hex digits";
    return std::nullopt;
  }
  // Equal ends are allowed: they name a single address.
  if (*low > *high) {
    problem = "the range runs backwards";
    return std::nullopt;
  }
  return shared_entry{.list = list, .low = *low, .high = *high};
}

std::string entry_value(const std::string &by, const std::string &at, const std::string &comment) {
  nlohmann::ordered_json value{{"by", by}, {"at", at}};
  // An empty comment leaves the field out, which valid_entry_value accepts.
  if (!comment.empty())
    value["comment"] = comment;
  return value.dump();
}

bool valid_entry_value(std::string_view value, std::string &problem) {
  // With exceptions off, text that is not JSON comes back as a discarded value.
  nlohmann::json object = nlohmann::json::parse(value, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    problem = "the value is not a JSON object";
    return false;
  }
  for (const char *field : {"by", "at", "comment"})
    if (object.contains(field) && !object[field].is_string()) {
      problem = fmt::format("the value's \"{}\" is not a string", field);
      return false;
    }
  return true;
}

bool valid_router_name(std::string_view name) {
  if (name.empty() || name.size() > 64)
    return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::string event_subject(std::string_view router, u32 list) {
  return fmt::format("{}.{}.{}", events_subject_prefix, router, list);
}

std::string events_of(std::string_view router) {
  return fmt::format("{}.{}.*", events_subject_prefix, router);
}

std::string entry_author() {
  std::string user = std::to_string(::geteuid());
  if (passwd *entry = ::getpwuid(::geteuid()))
    user = entry->pw_name;
  char host[256] = {};
  (void)::gethostname(host, sizeof host - 1);
  return fmt::format("{}@{}", user, host);
}

std::string utc_now() {
  auto now = std::chrono::system_clock::now();
  // Both parts come from one clock reading, so that the fraction belongs to the second printed; 7
  // ms is written as 007.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(now)), millis);
}

std::optional<std::string> router_of_subject(std::string_view subject) {
  std::string_view prefix = events_subject_prefix;
  if (!subject.starts_with(prefix) || subject.size() <= prefix.size() ||
      subject[prefix.size()] != '.')
    return std::nullopt;
  subject.remove_prefix(prefix.size() + 1);
  std::string_view router = subject.substr(0, subject.find('.'));
  if (router.size() == subject.size() || !valid_router_name(router))
    return std::nullopt;
  return std::string(router);
}

std::optional<double> seconds_since(const std::string &utc) {
  std::tm parts{};
  const char *rest = ::strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (!rest || rest[0] != '.' || std::strlen(rest) != 5 || rest[4] != 'Z')
    return std::nullopt;
  int millis = 0;
  for (int i = 1; i < 4; ++i) {
    if (rest[i] < '0' || rest[i] > '9')
      return std::nullopt;
    millis = millis * 10 + (rest[i] - '0');
  }
  auto at =
      std::chrono::system_clock::from_time_t(::timegm(&parts)) + std::chrono::milliseconds(millis);
  return std::chrono::duration<double>(std::chrono::system_clock::now() - at).count();
}

} // namespace fleet
