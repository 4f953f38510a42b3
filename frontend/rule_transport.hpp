// The values of the options that test a packet's interfaces and transport
// header, as iptables users write them: ports and port ranges, multiport
// lists, TCP flags, ICMP types and interface names. Each throws
// input_error naming the option and the word at fault.
#pragma once

#include "kernel/host.hpp"

#include <string>
#include <string_view>
#include <vector>

// "22", "1024:65535", ":1023" (from 0) or "1024:" (to 65535).
[[nodiscard]] kernel::port_range parse_port_range(std::string_view word, std::string_view option);

// "22,80,8000:8080": at most kernel::max_multiport ports, a range counting twice.
[[nodiscard]] std::vector<kernel::port_range> parse_port_list(std::string_view word,
                                                              std::string_view option);

// "SYN,ACK,FIN,RST,URG,PSH", "ALL" or "NONE", comma-separated.
[[nodiscard]] u8 parse_tcp_flags(std::string_view word, std::string_view option);

// "any", a type's or code's name ("echo-request", "port-unreachable"), a
// number or "TYPE/CODE".
[[nodiscard]] kernel::transport_part::icmp_type parse_icmp_type(std::string_view word);

// An interface name of 1 to 15 characters, '+' at its end for every name
// that starts so.
[[nodiscard]] std::string parse_interface(std::string_view word, std::string_view option);
