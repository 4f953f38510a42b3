// The control input: datagrams of records that a process holding
// CAP_NET_ADMIN sends to protocol VESKORIN_NETLINK. ADD puts a range into a
// list as a static entry; DEL removes the entry holding exactly that range.
// Nothing is sent back and nothing is announced.
#pragma once

#include "boundary/kernel.hpp"

// The netlink socket's input, called once per datagram in the sender's
// context. Neither keeps nor frees the buffer.
void handle_message(sk_buff *skb);
