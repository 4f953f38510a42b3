#include "tools/subcommand.hpp"

void add_format_option(CLI::App *command, std::string &format) {
  command->add_option("--format", format, "Output: text or json (JSON Lines)")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
}

void add_daemon_options(CLI::App *command, std::string &runtime_dir, std::string &lists_file) {
  command->add_option("--runtime-dir", runtime_dir, "Directory of the daemon's sockets")
      ->capture_default_str();
  command->add_option("--lists-file", lists_file,
                      "Names of lists, lines of ID NAME (default $VESKORIN_NAMES, else "
                      "/etc/veskorin/names when it exists)");
}

void add_numeric_flag(CLI::App *command) {
  static bool ignored = false;
  command->add_flag("-n,--numeric", ignored,
                    "Accepted and ignored: lists are shown by number and name");
}
