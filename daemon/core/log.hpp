// The daemon's log: one line per message on stderr (or any stream). On a
// terminal or in a file each line carries the wall-clock time in UTC and a
// level:
//
//   2026-12-23T22:41:07.532Z info: queue 0 bound
//
// When stderr is the journal, which stamps each line itself, a line
// carries only its priority in the form the journal reads off a service's
// stderr (sd-daemon(3): "<3>" error, "<4>" warning, "<6>" info, "<7>"
// debug):
//
//   <6>queue 0 bound
#pragma once

#include <ostream>
#include <string_view>

namespace veskorind {

enum class level { error, warning, info, debug };

enum class log_style {
  stamped, // the time and a level word
  journal, // a priority prefix
};

class logger {
public:
  explicit logger(std::ostream &out, log_style style = log_style::stamped)
      : out_(out), style_(style) {}
  void write(level severity, std::string_view message);
  void error(std::string_view message) { write(level::error, message); }
  void warning(std::string_view message) { write(level::warning, message); }
  void info(std::string_view message) { write(level::info, message); }

private:
  std::ostream &out_;
  log_style style_;
};

// Whether the descriptor `fd` is the journal's stream: $JOURNAL_STREAM,
// which the service manager sets to "DEVICE:INODE" of the stream it gave
// the service, names what `fd` is open on. A descriptor redirected
// elsewhere (to a file, a pipe) no longer matches.
[[nodiscard]] bool is_journal_stream(int fd);

} // namespace veskorind
