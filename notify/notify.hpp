// Notification batching. ADD and DEL records are collected in one pending
// socket buffer, broadcast on group VESKORIN_GROUP when a further record no
// longer fits (51 records fill it) or 100 ticks after it was started,
// whichever comes first.
//
// Timer: flush_timer fires 100 ticks after a buffer was started and
// broadcasts it. It is pending exactly while a buffer is pending, except
// between its expiry and the moment its callback has broadcast the buffer.
#pragma once

#include "boundary/kernel.hpp"
#include "notify/record.hpp"

inline constexpr unsigned int VESKORIN_NOTIFY_ROOM = 1024; // data room of a buffer
inline constexpr u32 VESKORIN_FLUSH_TICKS = 100;

extern sk_buff *skb;           // the pending buffer, or none
extern timer_list flush_timer; // callback flush_timer_expired, data 0
extern sock *nl_sk;            // the module's netlink socket

// Queues one record in wire form. The caller holds veskorin_lock. A record
// for which no buffer can be had is dropped silently.
void veskorin_notify(const veskorin_msg *msg);
// Broadcasts the pending buffer and forgets it. The caller holds
// veskorin_lock, and a buffer is pending.
void notify_flush();
// flush_timer's callback: broadcasts the pending buffer, if any.
void flush_timer_expired(unsigned long data);
