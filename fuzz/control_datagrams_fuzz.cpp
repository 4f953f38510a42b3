// Control datagrams through the hosted module's netlink input, between
// packets through the rules of the target and the match, time moving on
// and allocations failing, all as the input's bytes say. After each input
// the module is unloaded and nothing may be left behind.
//
// The input is a list of steps, each one byte of kind and its operands:
//   0 LEN BYTES  a control datagram of LEN bytes, from a process with
//                CAP_NET_ADMIN (kind 4: from one without)
//   1 A B C D    a packet from A.B.C.D through INPUT
//   2 HI LO      time moves on by HI * 256 + LO ticks
//   3 N          the next N allocations fail (0 clears the faults)
#include "frontend/install.hpp"
#include "frontend/rules.hpp"
#include "frontend/session.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <sstream>

namespace {

constexpr const char *rules = "*filter\n"
                              ":INPUT ACCEPT [0:0]\n"
                              "-A INPUT -m veskorin --src-id 2 -j DROP\n"
                              "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 5\n"
                              "-A INPUT -m veskorin ! --dst-id 1 -j VESKORIN --id 3 --dir dst\n"
                              "COMMIT\n";

rule_set parsed_rules() {
  std::istringstream in(rules);
  diagnostics errors;
  rule_set set = parse_rules("rules", in, errors);
  if (!errors.empty())
    std::abort();
  return set;
}

class steps {
public:
  explicit steps(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return done() ? 0 : bytes_[at_++]; }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, bytes_.size() - at_);
    std::span<const std::uint8_t> piece = bytes_.subspan(at_, n);
    at_ += n;
    return piece;
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

void drain(module_session &session) {
  while (session.listener().recv()) {
  }
  (void)session.new_log_lines();
}

void run(module_session &session, steps &input, kernel::chain_handle input_chain,
         kernel::user_socket &unprivileged) {
  while (!input.done()) {
    switch (input.byte() % 5) {
    case 0: {
      std::span<const std::uint8_t> datagram = input.take(input.byte());
      (void)session.controller().send(datagram);
      break;
    }
    case 1: {
      std::span<const std::uint8_t> a = input.take(4);
      u32 source = 0;
      for (std::uint8_t b : a)
        source = source << 8 | b;
      kernel::packet packet(kernel::ipv4_packet(source, 0x0a000009, 17, 8));
      (void)kernel::filter_packet(input_chain, packet.skb());
      break;
    }
    case 2: {
      u32 ticks = u32{input.byte()} << 8;
      ticks |= input.byte();
      kernel::advance(ticks);
      break;
    }
    case 3: {
      unsigned int count = input.byte() % 8;
      if (count == 0)
        kernel::clear_faults();
      else
        kernel::fail_next(kernel::service::kmalloc, count);
      break;
    }
    case 4: {
      std::span<const std::uint8_t> datagram = input.take(input.byte());
      (void)unprivileged.send(datagram);
      break;
    }
    }
    drain(session);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const rule_set set = parsed_rules();
  std::string left;
  {
    module_session session;
    std::vector<installed_rule> installed;
    if (!install_rules("rules", set, installed).empty())
      std::abort();
    steps input({data, size});
    {
      std::unique_ptr<kernel::user_socket> unprivileged = session.open_socket(0);
      run(session, input, kernel::find_chain(kernel::filter_table, kernel::input_chain),
          *unprivileged);
    }
    kernel::clear_faults();
    left = session.shut_down();
  }
  if (!left.empty()) {
    std::fprintf(stderr, "left behind after unloading the module:\n%s", left.c_str());
    std::abort();
  }
  return 0;
}
