#include "frontend/session.hpp"

#include "notify/record.hpp"

#include <fmt/format.h>

#include <stdexcept>

module_session::module_session(const session_options &options) {
  kernel::boot(options.boot);
  int loaded = kernel::load(&__this_module);
  if (loaded != 0)
    throw std::runtime_error(fmt::format("the module refused to load (error {})", loaded));
  loaded_ = true;
  if (options.listener) {
    listener_.emplace(VESKORIN_NETLINK, net_admin_caps);
    listener_->set_queue_limit(options.listener_queue_limit);
    if (int joined = listener_->bind_groups(1u << (VESKORIN_GROUP - 1)); joined != 0) {
      (void)shut_down();
      throw std::runtime_error(
          fmt::format("cannot join the notification group (error {})", joined));
    }
  }
  if (options.controller)
    controller_.emplace(VESKORIN_NETLINK, net_admin_caps);
}

module_session::~module_session() {
  if (loaded_)
    (void)shut_down();
}

kernel::user_socket &module_session::listener() {
  if (!listener_)
    throw std::logic_error("the session has no listener");
  return *listener_;
}

kernel::user_socket &module_session::controller() {
  if (!controller_)
    throw std::logic_error("the session has no controller");
  return *controller_;
}

std::unique_ptr<kernel::user_socket> module_session::open_socket(kernel_cap_t caps) const {
  return std::make_unique<kernel::user_socket>(VESKORIN_NETLINK, caps);
}

std::vector<std::string> module_session::new_log_lines() {
  const std::vector<std::string> &log = kernel::log();
  std::vector<std::string> lines;
  for (; log_read_ < log.size(); ++log_read_) {
    std::string line = log[log_read_];
    if (!line.empty() && line.back() == '\n')
      line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string module_session::shut_down() {
  std::string problems;
  if (listener_ && listener_->drops() != 0)
    problems += fmt::format("the listener dropped {} notification datagrams\n", listener_->drops());
  listener_.reset();
  controller_.reset();
  if (int flushed = kernel::flush(kernel::filter_table); flushed != 0)
    problems += fmt::format("removing the rules failed (error {})\n", flushed);
  if (loaded_) {
    if (int unloaded = kernel::unload(&__this_module); unloaded != 0)
      problems += fmt::format("unloading the module failed (error {})\n", unloaded);
    loaded_ = false;
  }
  return problems + kernel::leftovers();
}
