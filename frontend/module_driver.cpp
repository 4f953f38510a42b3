#include "frontend/module_driver.hpp"

#include "frontend/list_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace {

// kernel::advance_to takes at most 2^31 - 1 ticks at a time.
constexpr std::uint64_t longest_step = 1u << 30;

// The sweep's timer is always pending while the module is loaded; any
// other pending timer is a notification waiting to be broadcast.
constexpr std::size_t timers_when_idle = 1;

} // namespace

module_driver::module_driver(const session_options &options, module_observer &observer)
    : session_(options), observer_(observer), start_(jiffies) {}

std::optional<std::uint64_t> module_driver::next_timer() const {
  std::optional<u32> expires = kernel::next_timer();
  if (!expires)
    return std::nullopt;
  s32 ahead = static_cast<s32>(*expires - jiffies);
  return now_ + static_cast<std::uint64_t>(ahead > 0 ? ahead : 1);
}

void module_driver::advance_to(std::uint64_t target,
                               const std::function<void(std::uint64_t)> &timers_ran) {
  // A timer is never due before the next tick, so time that stays where it
  // is runs none: most packets of a capture share their tick.
  if (target <= now_)
    return;
  for (std::optional<std::uint64_t> due = next_timer(); due && *due <= target; due = next_timer()) {
    step_to(*due);
    collect_at(*due);
    if (timers_ran)
      timers_ran(*due);
  }
  step_to(target);
}

void module_driver::step_to(std::uint64_t target) {
  while (now_ < target) {
    std::uint64_t step = std::min(target - now_, longest_step);
    now_ += step;
    kernel::advance_to(static_cast<u32>(start_ + now_));
  }
}

int module_driver::send_control(std::span<const record> records) {
  std::vector<std::uint8_t> bytes = encode_native(records);
  int sent = session_.controller().send(bytes);
  observer_.control_sent(now_, records);
  collect();
  return sent;
}

int module_driver::send_from(kernel::user_socket &from, std::span<const std::uint8_t> datagram,
                             std::span<const record> records, bool tell) {
  int sent = from.send(datagram);
  if (tell)
    observer_.control_sent(now_, records);
  collect();
  return sent;
}

unsigned int module_driver::filter(kernel::chain_handle chain, std::span<const std::uint8_t> packet,
                                   kernel::packet_interfaces interfaces) {
  packet_.assign(packet);
  return kernel::filter_packet(chain, packet_.skb(), interfaces);
}

void module_driver::collect() {
  collect_at(now_);
}

void module_driver::collect_at(std::uint64_t tick) {
  // Most packets neither log nor fill a notification: one comparison
  // tells that nothing came since the last look. The count is taken before
  // reading, so that whatever comes while the observer is told is read at
  // the next look.
  std::size_t activity = kernel::activity();
  if (activity == activity_seen_)
    return;
  activity_seen_ = activity;
  for (const std::string &line : session_.new_log_lines())
    observer_.kernel_log(tick, line);
  while (std::optional<kernel::datagram> datagram = session_.listener().recv())
    deliver(tick, datagram->data);
}

void module_driver::deliver(std::uint64_t tick, std::span<const std::uint8_t> datagram) {
  decoded_records decoded = decode_native(datagram);
  observer_.notification(tick, decoded.records);
  if (decoded.trailing == 0)
    return;
  ++partial_records_;
  observer_.partial_record(
      tick, fmt::format("a notification of {} bytes ends in {} bytes of a partial record",
                        datagram.size(), decoded.trailing));
}

bool module_driver::notification_pending() const {
  return kernel::pending_timers() > timers_when_idle;
}

void module_driver::drain(const std::function<void(std::uint64_t)> &timers_ran) {
  while (entries_queued() || notification_pending()) {
    std::optional<std::uint64_t> due = next_timer();
    if (!due)
      return;
    advance_to(*due, timers_ran);
  }
}

std::string module_driver::shut_down() {
  return session_.shut_down();
}
