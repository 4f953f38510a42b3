/*
 * Ties the module's life to an object: the constructor boots the host, loads the module and opens
 * both sockets, and shut_down undoes this and reports trouble as text. The destructor runs it only
 * while the module is still loaded, discarding the report.
 */
#include "tools/module_host.hpp"

#include "notify/record.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace {

constexpr kernel_cap_t net_admin = 1u << CAP_NET_ADMIN;

} // namespace

module_host::module_host() {
  host::boot();
  int loaded = host::load(&__this_module);
  if (loaded != 0)
    throw std::runtime_error(fmt::format("the module refused to load (error {})", loaded));
  loaded_ = true;
  listener_.emplace(VESKORIN_NETLINK, net_admin);
  // Every datagram is read after the step that produced it; the bound only
  // guards against a step that broadcasts more than any replay should.
  listener_->set_queue_limit(std::numeric_limits<std::size_t>::max() / 2);
  // Groups are numbered from 1 but joined by bit mask: group 3 would be bit 2, value 4.
  if (int joined = listener_->bind_groups(1u << (VESKORIN_GROUP - 1)); joined != 0)
    throw std::runtime_error(fmt::format("cannot join the notification group (error {})", joined));
  controller_.emplace(VESKORIN_NETLINK, net_admin);
}

module_host::~module_host() {
  if (loaded_)
    (void)shut_down();
}

// log_read_ remembers how far earlier calls got; the host's log itself is not cleared.
std::vector<std::string> module_host::new_log_lines() {
  const std::vector<std::string> &log = host::log();
  std::vector<std::string> lines;
  for (; log_read_ < log.size(); ++log_read_) {
    std::string line = log[log_read_];
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string module_host::shut_down() {
  std::string problems;
  // Has to be read before the reset destroys the socket.
  if (listener_ && listener_->drops() != 0)
    problems += fmt::format("the listener dropped {} notification datagrams\n", listener_->drops());
  listener_.reset();
  controller_.reset();
  // Rules go before the module they use; a failure is noted and the later steps still run.
  if (int flushed = host::flush("filter"); flushed != 0)
    problems += fmt::format("removing the rules failed (error {})\n", flushed);
  if (loaded_) {
    if (int unloaded = host::unload(&__this_module); unloaded != 0)
      problems += fmt::format("unloading the module failed (error {})\n", unloaded);
    loaded_ = false;
  }
  return problems + host::leftovers();
}
