// Socket buffers, and the packets that hosts push through the filter.
//
// A buffer is linear: its data run from `data` to `tail`, its room ends at
// `end`. The record and its data room are two objects of the allocator, so
// that a buffer never freed shows in the live memory.
#include "kernel/internal.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

sk_buff *__alloc_skb(unsigned int size, gfp_t, int, int) {
  if (kernel::should_fail(kernel::service::alloc_skb, size))
    return nullptr;
  auto *skb = static_cast<sk_buff *>(kernel::allocate(sizeof(sk_buff)));
  if (!skb)
    return nullptr;
  auto *head = static_cast<unsigned char *>(kernel::allocate(size));
  if (!head) {
    kfree(skb);
    return nullptr;
  }
  *skb = sk_buff{};
  skb->head = head;
  skb->data = head;
  skb->tail = head;
  skb->end = head + size;
  return skb;
}

void kfree_skb(sk_buff *skb) {
  if (!skb)
    return;
  kfree(skb->head);
  kfree(skb);
}

unsigned char *skb_put(sk_buff *skb, unsigned int len) {
  unsigned char *start = skb->tail;
  if (len > static_cast<std::size_t>(skb->end - skb->tail))
    kernel::panic("skb_over_panic: len:%u put:%u head:%p data:%p tail:%p end:%p", skb->len, len,
                  static_cast<void *>(skb->head), static_cast<void *>(skb->data),
                  static_cast<void *>(skb->tail), static_cast<void *>(skb->end));
  skb->tail += len;
  skb->len += len;
  return start;
}

namespace kernel {

packet::packet(std::span<const std::uint8_t> ipv4, unsigned int misalign) {
  assign(ipv4, misalign);
}

void packet::assign(std::span<const std::uint8_t> ipv4, unsigned int misalign) {
  if (misalign > 3)
    throw std::invalid_argument("packet misalignment " + std::to_string(misalign) +
                                " is not 0 to 3");
  // Room for the bytes at any of the four offsets past a 4-byte boundary.
  storage_.resize(ipv4.size() + 4);
  auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
  std::size_t offset = (misalign + 4 - base % 4) % 4;
  unsigned char *header = storage_.data() + offset;
  if (!ipv4.empty())
    std::memcpy(header, ipv4.data(), ipv4.size());
  skb_ = sk_buff{};
  skb_.head = header;
  skb_.data = header;
  skb_.network_header = header;
  skb_.tail = header + ipv4.size();
  skb_.end = skb_.tail;
  skb_.len = static_cast<unsigned int>(ipv4.size());
}

packet::~packet() = default;

namespace {

constexpr std::size_t ipv4_header_bytes = 20;

void put_be16(std::uint8_t *at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void put_be32(std::uint8_t *at, std::uint32_t value) {
  put_be16(at, static_cast<std::uint16_t>(value >> 16));
  put_be16(at + 2, static_cast<std::uint16_t>(value));
}

// The header checksum: the ones' complement of the ones' complement sum of
// the header's 16-bit words, taken with the checksum field zero.
std::uint16_t header_checksum(const std::uint8_t *header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < ipv4_header_bytes; i += 2)
    sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum > 0xffff)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

} // namespace

std::vector<std::uint8_t> ipv4_packet(u32 src, u32 dst, u8 protocol, std::size_t payload) {
  if (payload > 0xffff - ipv4_header_bytes)
    throw std::invalid_argument("IPv4 payload of " + std::to_string(payload) +
                                " bytes does not fit a total length of 65535");
  std::vector<std::uint8_t> bytes(ipv4_header_bytes + payload, 0);
  std::uint8_t *header = bytes.data();
  header[kernel::IPV4_VERSION_IHL] = 0x45; // version 4, header length 5 words
  put_be16(header + kernel::IPV4_TOT_LEN, static_cast<std::uint16_t>(bytes.size()));
  header[kernel::IPV4_TTL] = 64; // time to live
  header[kernel::IPV4_PROTOCOL] = protocol;
  put_be32(header + kernel::IPV4_SADDR, src);
  put_be32(header + kernel::IPV4_DADDR, dst);
  put_be16(header + kernel::IPV4_CHECK, header_checksum(header));
  return bytes;
}

} // namespace kernel
