// Names for list numbers, for people: an optional file of lines
// "ID NAME" ('#' starts a comment), such as
//
//   2   blocklist
//   1   udp-senders
//
// Every command that takes a list takes its name too, and shows names
// beside numbers; the module still sees numbers only. A name starts with
// a letter or '_' and holds letters, digits and "_.-", so that it is
// never a number; each list has at most one name and each name one list.
#pragma once

#include "boundary/kernel.hpp"

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

inline constexpr const char *default_lists_file = "/etc/veskorin/lists";

class list_names {
public:
  list_names() = default;

  // Reads `path`. A missing file gives no names when `required` is false
  // (the default file need not exist); any other fault throws input_error:
  // "FILE: cannot read: REASON" or "FILE:LINE: message".
  [[nodiscard]] static list_names load(const std::string &path, bool required);

  // The list that `word` names: a number, or a name of the file; throws
  // input_error saying which names exist.
  [[nodiscard]] u32 resolve(std::string_view word) const;
  [[nodiscard]] std::optional<std::string> name_of(u32 id) const;
  // "2 (blocklist)", or "2" for a list without a name.
  [[nodiscard]] std::string label(u32 id) const;

  // Control lines with the list word of each add or del line that is a
  // name replaced by its number; everything else, bad lines too, as it
  // was, so that the parser's messages keep their lines.
  [[nodiscard]] std::string numbered_control(const std::string &text) const;

  [[nodiscard]] const std::string &path() const { return path_; }

private:
  std::string path_;
  std::map<u32, std::string> names_;
  std::map<std::string, u32, std::less<>> ids_;
};

// The names a command reads: `given` (--lists-file) must exist; without
// it, the default file is read when it is there. Prints the fault and
// returns none when the file is bad.
[[nodiscard]] std::optional<list_names> names_for_command(const std::string &given,
                                                          std::ostream &err);
