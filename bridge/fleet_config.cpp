#include "bridge/fleet_config.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace fleet {

std::string complete_settings(server_settings &settings, const std::string &file, bool required) {
  if (settings.servers.empty())
    if (const char *url = std::getenv(server_environment); url && *url)
      settings.servers = split_list(url);
  std::error_code error;
  if (!std::filesystem::exists(file, error))
    return required ? fmt::format("{}: no such config file", file) : "";
  std::vector<CLI::ConfigItem> items;
  try {
    items = CLI::ConfigINI().from_file(file);
  } catch (const CLI::Error &problem) {
    return fmt::format("{}: {}", file, problem.what());
  }
  for (const CLI::ConfigItem &item : items) {
    if (item.name == "++" || item.name == "--")
      continue; // section marks
    std::string value;
    for (const std::string &input : item.inputs)
      value += (value.empty() ? "" : ",") + input;
    auto fill = [&](std::string &field) {
      if (field.empty())
        field = value;
    };
    if (item.name == "server") {
      if (settings.servers.empty())
        settings.servers = split_list(value);
    } else if (item.name == "creds") {
      fill(settings.creds);
    } else if (item.name == "user") {
      fill(settings.user);
    } else if (item.name == "password-file") {
      fill(settings.password_file);
    } else if (item.name == "tls-ca") {
      fill(settings.tls_ca);
    } else if (item.name == "tls-cert") {
      fill(settings.tls_cert);
    } else if (item.name == "tls-key") {
      fill(settings.tls_key);
    } else {
      return fmt::format("{}: unknown setting {} (server, creds, user, password-file, tls-ca, "
                         "tls-cert, tls-key)",
                         file, item.name);
    }
  }
  return "";
}

} // namespace fleet
