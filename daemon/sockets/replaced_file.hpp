// A file that is replaced whole, again and again, inside a directory that
// is opened once: every write makes a file of its own there (openat, never
// through a link) and renames it over the file's name (renameat), so that
// a reader sees the whole of one version, and no link put in the path
// later, in the directory or above it, sends the file anywhere else. The
// directory must be the daemon's user's and writable by no one else; one
// that cannot be opened or is refused is tried again at the next write.
#pragma once

#include <string>
#include <string_view>

namespace veskorind {

class replaced_file {
public:
  explicit replaced_file(std::string path);
  ~replaced_file();
  replaced_file(const replaced_file &) = delete;
  replaced_file &operator=(const replaced_file &) = delete;

  // Puts `text` in place of the file; "" when it is there, otherwise why
  // not (nothing of the attempt is left in the directory).
  [[nodiscard]] std::string replace(std::string_view text);

private:
  std::string open_directory();
  std::string write_and_rename(std::string_view text);

  std::string directory_;
  std::string name_;
  int dir_ = -1;
};

} // namespace veskorind
