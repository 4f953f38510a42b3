#include "bench/live/plain_queue.hpp"

// The C library's socket headers before the kernel's, which would
// otherwise define the same structures again.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::size_t datagram_size = 0xffff + 512;
constexpr unsigned reads_per_call = 64;

struct handles {
  nfq_handle *library = nullptr;
  nfq_q_handle *queue = nullptr;
  plain_counts counts;
  ~handles() {
    if (queue)
      nfq_destroy_queue(queue);
    if (library)
      nfq_close(library);
  }
};

int accept_one(nfq_q_handle *queue, nfgenmsg *, nfq_data *packet, void *data) {
  auto &counts = *static_cast<plain_counts *>(data);
  const nfqnl_msg_packet_hdr *header = nfq_get_msg_packet_hdr(packet);
  if (!header)
    return 0;
  ++counts.packets;
  ++counts.messages;
  return nfq_set_verdict(queue, ntohl(header->packet_id), NF_ACCEPT, 0, nullptr);
}

void bind(handles &h, std::uint16_t number) {
  h.library = nfq_open();
  if (!h.library)
    throw std::runtime_error("cannot open the queue's netlink socket");
  h.queue = nfq_create_queue(h.library, number, accept_one, &h.counts);
  if (!h.queue)
    throw std::runtime_error("cannot bind queue " + std::to_string(number));
  // The network header and a little more: what the daemon copies too.
  if (nfq_set_mode(h.queue, NFQNL_COPY_PACKET, 128) < 0)
    throw std::runtime_error("cannot set the copy mode of queue " + std::to_string(number));
  (void)nfq_set_queue_maxlen(h.queue, 8192);
}

// Reads what is waiting (one datagram, or up to reads_per_call) and
// answers each packet; the number of datagrams read.
int read_some(handles &h, bool batched, std::vector<std::array<char, datagram_size>> &slots,
              std::vector<mmsghdr> &headers) {
  const int fd = nfq_fd(h.library);
  const unsigned count = batched ? reads_per_call : 1u;
  const int read = recvmmsg(fd, headers.data(), count, MSG_DONTWAIT, nullptr);
  if (read < 0) {
    if (errno == ENOBUFS)
      ++h.counts.enobufs;
    return 0;
  }
  for (int i = 0; i < read; ++i)
    (void)nfq_handle_packet(h.library, slots[i].data(), static_cast<int>(headers[i].msg_len));
  return read;
}

} // namespace

plain_counts accept_plainly(std::uint16_t number, bool batched_reads, int stop,
                            std::chrono::steady_clock::time_point end) {
  handles h;
  bind(h, number);
  std::vector<std::array<char, datagram_size>> slots(reads_per_call);
  std::vector<iovec> vectors(reads_per_call);
  std::vector<mmsghdr> headers(reads_per_call);
  for (unsigned i = 0; i < reads_per_call; ++i) {
    vectors[i] = {slots[i].data(), datagram_size};
    headers[i].msg_hdr = {};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  std::array<pollfd, 2> ready{pollfd{nfq_fd(h.library), POLLIN, 0}, pollfd{stop, POLLIN, 0}};
  std::chrono::steady_clock::time_point first{}, last{};
  while (std::chrono::steady_clock::now() < end) {
    if (read_some(h, batched_reads, slots, headers) == 0) {
      if (::poll(ready.data(), ready.size(), 100) > 0 && ready[1].revents)
        break;
      continue;
    }
    last = std::chrono::steady_clock::now();
    if (first == std::chrono::steady_clock::time_point{})
      first = last;
  }
  h.counts.busy_seconds = std::chrono::duration<double>(last - first).count();
  return h.counts;
}
