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
//
// A name decides which list a command changes, so the file is read only
// when nobody but root and the caller may write it, and only when it is a
// regular file of at most largest_names_file bytes.
#pragma once

#include "boundary/kernel.hpp"

#include "frontend/list_words.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

inline constexpr const char *default_names_file = "/etc/veskorin/names";
// The names file's name before this release, read (with a warning) when
// the new one is absent.
inline constexpr const char *old_names_file = "/etc/veskorin/lists";
// The environment variable that names the names file of every command
// given no --lists-file; set and empty, no names file is read at all.
inline constexpr const char *names_file_variable = "VESKORIN_NAMES";
// 1 MiB: some 50,000 names of twenty letters.
inline constexpr std::size_t largest_names_file = std::size_t{1} << 20;

class list_names {
public:
  list_names() = default;

  // Reads `path`. A missing file gives no names when `required` is false
  // (the default file need not exist); any other fault throws input_error:
  // "FILE: message" or "FILE:LINE: message".
  [[nodiscard]] static list_names load(const std::string &path, bool required);

  // The list that `word` names: a number, or a name of the file; throws
  // input_error "no list is named 'WORD' (names: A, B)".
  [[nodiscard]] u32 resolve(std::string_view word) const;
  // For the rule and control parsers: a word that starts with a digit is
  // theirs to read as a number; any other word is resolved (and its
  // fault is resolve's). It refers to this object, which must outlive it.
  [[nodiscard]] list_name_lookup lookup() const;
  [[nodiscard]] std::optional<std::string> name_of(u32 id) const;
  // "2 (blocklist)", or "2" for a list without a name.
  [[nodiscard]] std::string label(u32 id) const;

  // Control lines with the list word of each add or del line that is a
  // name replaced by its number; everything else, bad lines too, as it
  // was, so that the parser's messages keep their lines.
  [[nodiscard]] std::string numbered_control(const std::string &text) const;

  [[nodiscard]] const std::string &path() const { return path_; }

private:
  void read_lines(const std::string &text);

  std::string path_;
  std::map<u32, std::string> names_;
  std::map<std::string, u32, std::less<>> ids_;
};

// A word of the user's as an error message shows it: bytes that are not
// printable ASCII as \xNN, and at most 40 of them, then "...".
[[nodiscard]] std::string shown_word(std::string_view word);

// Which names file a program reads: `given` (--lists-file), which must
// exist; without it, the file that VESKORIN_NAMES names (none when it is
// empty), or else the default file when it is there, or else the old one,
// with a warning to tell. A path of "" reads none.
struct names_file_choice {
  std::string path;
  bool required = false;
  std::string warning; // "" for none
  [[nodiscard]] list_names load() const;
};
[[nodiscard]] names_file_choice choose_names_file(const std::string &given);

// The names a command reads, as choose_names_file picks them. Prints the
// warning, and the fault and returns none when the file is bad.
[[nodiscard]] std::optional<list_names> names_for_command(const std::string &given,
                                                          std::ostream &err);
