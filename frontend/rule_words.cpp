// One rule's words: the IPv4 part, the interfaces, the matches of the
// transport header (-m tcp, udp, icmp and multiport, or the options of the
// first three after -p), "-m veskorin" with its options, and the target,
// turned into the rule the packet filter installs. The extension data is
// built as a user-space rule tool builds it: the rule data records in this
// machine's byte order, the slots the kernel fills left zero.
#include "frontend/rules.hpp"

#include "frontend/address.hpp"
#include "frontend/rule_transport.hpp"
#include "frontend/words.hpp"
#include "xt/match.hpp"
#include "xt/target.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>

namespace {

struct protocol_name {
  const char *name;
  u8 number;
};

constexpr std::array<protocol_name, 10> protocol_names{{
    {"all", 0},
    {"icmp", 1},
    {"igmp", 2},
    {"tcp", 6},
    {"udp", 17},
    {"gre", 47},
    {"esp", 50},
    {"ah", 51},
    {"sctp", 132},
    {"udplite", 136},
}};

// Names are compared in lower case, so "TCP" gives 6. Any other word has to be all digits, which
// is tested before parse_u32 so that a misspelt name is reported as an unknown protocol and not as
// a bad number.
u8 parse_protocol(std::string_view word) {
  std::string name = lower_case(word);
  for (const protocol_name &known : protocol_names)
    if (name == known.name)
      return known.number;
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
    throw input_error(fmt::format("unknown protocol '{}'", word));
  u32 number = parse_u32(word, "-p");
  // Has to come before the cast, which would turn 256 into 0, the number of "all".
  if (number > 255)
    throw input_error(fmt::format("protocol '{}' is beyond 255", word));
  return static_cast<u8>(number);
}

// A number passes through as given, so "2" yields 2 and is not refused here.
u32 parse_direction(std::string_view word) {
  if (word == "src")
    return 0;
  if (word == "dst")
    return 1;
  if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos)
    throw input_error(fmt::format("--dir takes src, dst or a number, not '{}'", word));
  return parse_u32(word, "--dir");
}

// Copies the object representation, so Info must be trivially copyable; its size becomes the size
// of the extension data.
template <typename Info> std::vector<std::uint8_t> bytes_of(const Info &info) {
  std::vector<std::uint8_t> bytes(sizeof(Info));
  std::memcpy(bytes.data(), &info, sizeof(Info));
  return bytes;
}

// A "-m veskorin" being read, and which of its options were given.
struct match_being_read {
  veskorin_match_info info{};
  bool src_id = false;
  bool dst_id = false;
};

// The "-j VESKORIN" being read.
struct target_being_read {
  veskorin_target_info info{};
  // The flags are kept apart from the values because 0 can be given on purpose: "--dir src" stores
  // 0, and a second --dir must still be refused after it.
  bool id = false;
  bool dir = false;
  bool timeout = false;
};

class rule_reader {
public:
  rule_reader(std::span<const std::string_view> words, const list_name_lookup &names)
      : words_(words), names_(names) {}

  kernel::rule_spec read() {
    for (; next_ < words_.size(); ++next_) {
      std::string_view word = words_[next_];
      if (word == "!") {
        if (negated_)
          throw input_error("'!' given twice");
        negated_ = true;
        continue;
      }
      read_option(word);
      negated_ = false;
    }
    if (negated_)
      throw input_error("'!' at the end of the rule inverts nothing");
    return finish();
  }

private:
  void read_option(std::string_view option) {
    if (option == "-s" || option == "--source" || option == "--src")
      read_prefix(option, seen_src_, spec_.ip.src, spec_.ip.src_mask, spec_.ip.invert_src);
    else if (option == "-d" || option == "--destination" || option == "--dst")
      read_prefix(option, seen_dst_, spec_.ip.dst, spec_.ip.dst_mask, spec_.ip.invert_dst);
    else if (option == "-p" || option == "--protocol")
      read_protocol(option);
    else if (option == "-i" || option == "--in-interface")
      read_interface(option, spec_.transport.in, seen_in_);
    else if (option == "-o" || option == "--out-interface")
      read_interface(option, spec_.transport.out, seen_out_);
    else if (option == "-m" || option == "--match")
      read_match(option);
    else if (option == "--sport" || option == "--source-port" || option == "--dport" ||
             option == "--destination-port")
      read_port(option);
    else if (option == "--tcp-flags" || option == "--syn")
      read_tcp_flags(option);
    else if (option == "--icmp-type")
      read_icmp_type(option);
    else if (option == "--sports" || option == "--source-ports" || option == "--dports" ||
             option == "--destination-ports" || option == "--ports")
      read_multiport(option);
    else if (option == "--src-id" || option == "--dst-id")
      read_list_id(option);
    else if (option == "-j" || option == "--jump")
      read_jump(option);
    else if (option == "--id" || option == "--dir" || option == "--timeout")
      read_target_option(option);
    else if (option.starts_with('-'))
      throw input_error(fmt::format("unknown option '{}'", option));
    else
      throw input_error(fmt::format("unexpected word '{}'", option));
  }

  std::string_view value_of(std::string_view option) {
    if (next_ + 1 >= words_.size() || words_[next_ + 1] == "!")
      throw input_error(fmt::format("{} needs a value", option));
    return words_[++next_];
  }

  void refuse_negation(std::string_view option) const {
    if (negated_)
      throw input_error(fmt::format("'!' cannot invert {}", option));
  }

  static void once(bool &seen, std::string_view option) {
    if (seen)
      throw input_error(fmt::format("{} given twice", option));
    seen = true;
  }

  void read_prefix(std::string_view option, bool &seen, u32 &address, u32 &mask, bool &invert) {
    once(seen, option);
    address_prefix prefix = parse_prefix(value_of(option));
    address = prefix.address;
    mask = prefix.mask;
    invert = negated_;
  }

  void read_protocol(std::string_view option) {
    once(seen_protocol_, option);
    spec_.ip.protocol = parse_protocol(value_of(option));
    spec_.ip.invert_protocol = negated_;
  }

  void read_match(std::string_view option) {
    refuse_negation(option);
    std::string_view name = value_of(option);
    if (name == "tcp" || name == "udp" || name == "icmp")
      return read_header_match(name);
    if (name == "multiport") {
      once(seen_multiport_, "-m multiport");
      need_port_protocol("-m multiport");
      return;
    }
    if (name != "veskorin")
      throw input_error(fmt::format("unknown match extension '{}'", name));
    matches_.emplace_back();
  }

  // -m tcp, -m udp or -m icmp, which -p of the same protocol must come
  // before, as the kernel takes them only for that protocol.
  void read_header_match(std::string_view name) {
    need_protocol(fmt::format("-m {}", name), parse_protocol(name), name);
  }

  // The match of -p's protocol, which an option of it brings in.
  void need_protocol(std::string_view option, u8 wanted, std::string_view name) {
    if (!seen_protocol_ || spec_.ip.protocol != wanted || spec_.ip.invert_protocol)
      throw input_error(fmt::format("{} needs -p {} before it", option, name));
    spec_.transport.header = true;
  }

  void need_port_protocol(std::string_view option) const {
    u8 protocol = spec_.ip.protocol;
    if (!seen_protocol_ || spec_.ip.invert_protocol || (protocol != 6 && protocol != 17))
      throw input_error(fmt::format("{} needs -p tcp or -p udp before it", option));
  }

  void read_interface(std::string_view option, kernel::interface_part &part, bool &seen) {
    once(seen, option);
    part.name = parse_interface(value_of(option), option);
    part.invert = negated_;
  }

  void read_port(std::string_view option) {
    need_port_protocol(option);
    spec_.transport.header = true;
    bool source = option == "--sport" || option == "--source-port";
    kernel::transport_part &t = spec_.transport;
    once(source ? seen_sport_ : seen_dport_, source ? "--sport" : "--dport");
    (source ? t.sport : t.dport) = parse_port_range(value_of(option), option);
    (source ? t.invert_sport : t.invert_dport) = negated_;
  }

  void read_tcp_flags(std::string_view option) {
    need_protocol(option, 6, "tcp");
    once(seen_flags_, "--tcp-flags or --syn");
    kernel::transport_part &t = spec_.transport;
    t.invert_tcp_flags = negated_;
    if (option == "--syn") {
      t.tcp_flags = {0x17, 0x02}; // SYN set; ACK, RST and FIN clear
      return;
    }
    u8 mask = parse_tcp_flags(value_of(option), option);
    if (next_ + 1 >= words_.size() || words_[next_ + 1] == "!")
      throw input_error("--tcp-flags needs two values: the flags to look at and those set");
    u8 set = parse_tcp_flags(words_[++next_], option);
    t.tcp_flags = {mask, set};
  }

  void read_icmp_type(std::string_view option) {
    need_protocol(option, 1, "icmp");
    once(seen_icmp_, option);
    spec_.transport.icmp = parse_icmp_type(value_of(option));
    spec_.transport.invert_icmp = negated_;
  }

  void read_multiport(std::string_view option) {
    if (!seen_multiport_)
      throw input_error(
          fmt::format("{} belongs to -m multiport, which does not come before it", option));
    kernel::multiport_part &m = spec_.transport.multiport;
    if (m.side != kernel::port_side::none)
      throw input_error(fmt::format(
          "-m multiport takes one of --sports, --dports and --ports, not {} too", option));
    m.side = option == "--ports"                                  ? kernel::port_side::either
             : option == "--sports" || option == "--source-ports" ? kernel::port_side::source
                                                                  : kernel::port_side::destination;
    m.ports = parse_port_list(value_of(option), option);
    m.invert = negated_;
  }

  void read_list_id(std::string_view option) {
    if (matches_.empty())
      throw input_error(
          fmt::format("{} belongs to -m veskorin, which does not come before it", option));
    match_being_read &match = matches_.back();
    bool source = option == "--src-id";
    once(source ? match.src_id : match.dst_id, option);
    u32 id = parse_list_word(value_of(option), option, names_);
    u32 inverted = source ? VESKORIN_INV_SRC : VESKORIN_INV_DST;
    (source ? match.info.src_id : match.info.dst_id) = id;
    if (negated_)
      match.info.flags |= inverted;
  }

  void read_jump(std::string_view option) {
    refuse_negation(option);
    once(seen_jump_, option);
    // The comparison minds case. Any name that is not VESKORIN is kept as the verdict unchecked,
    // because one rule's words cannot tell which chains the file declares; check_jumps in
    // rules.cpp judges it once the whole file is read.
    std::string_view name = value_of(option);
    if (name == "VESKORIN")
      target_.emplace();
    else if (name.starts_with('-'))
      throw input_error(fmt::format("{} needs a value", option));
    else
      spec_.verdict = name;
  }

  void read_target_option(std::string_view option) {
    refuse_negation(option);
    if (!target_ && lower_case(spec_.verdict) == "veskorin")
      throw input_error(fmt::format("unknown target '{}' (the target is VESKORIN)", spec_.verdict));
    if (!target_)
      throw input_error(
          fmt::format("{} belongs to -j VESKORIN, which does not come before it", option));
    std::string_view value = value_of(option);
    if (option == "--id") {
      once(target_->id, option);
      target_->info.id = parse_list_word(value, option, names_);
    } else if (option == "--dir") {
      once(target_->dir, option);
      target_->info.dir = parse_direction(value);
    } else {
      once(target_->timeout, option);
      target_->info.timeout = parse_u32(value, option);
    }
  }

  kernel::rule_spec finish() {
    if (seen_multiport_ && spec_.transport.multiport.side == kernel::port_side::none)
      throw input_error("-m multiport needs --sports, --dports or --ports");
    for (const match_being_read &match : matches_)
      spec_.matches.push_back(kernel::rule_extension{"veskorin", bytes_of(match.info)});
    if (target_) {
      if (!target_->id)
        throw input_error("-j VESKORIN needs --id");
      spec_.target = kernel::rule_extension{"VESKORIN", bytes_of(target_->info)};
    }
    return spec_;
  }

  std::span<const std::string_view> words_;
  std::size_t next_ = 0;
  bool negated_ = false;
  bool seen_src_ = false, seen_dst_ = false, seen_protocol_ = false, seen_jump_ = false;
  bool seen_in_ = false, seen_out_ = false, seen_sport_ = false, seen_dport_ = false;
  bool seen_flags_ = false, seen_icmp_ = false, seen_multiport_ = false;
  const list_name_lookup &names_;
  kernel::rule_spec spec_;
  std::vector<match_being_read> matches_;
  std::optional<target_being_read> target_;
};

} // namespace

kernel::rule_spec parse_rule_words(std::span<const std::string_view> words,
                                   const list_name_lookup &names) {
  return rule_reader(words, names).read();
}

std::vector<u32> lists_of(const kernel::rule_spec &rule) {
  std::vector<u32> ids;
  for (const kernel::rule_extension &m : rule.matches)
    if (m.name == "veskorin" && m.data.size() == sizeof(veskorin_match_info)) {
      veskorin_match_info info{};
      std::memcpy(&info, m.data.data(), sizeof info);
      for (u32 id : {info.src_id, info.dst_id})
        if (id != 0)
          ids.push_back(id);
    }
  if (rule.target && rule.target->name == "VESKORIN" &&
      rule.target->data.size() == sizeof(veskorin_target_info)) {
    veskorin_target_info info{};
    std::memcpy(&info, rule.target->data.data(), sizeof info);
    ids.push_back(info.id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}
