#include "captures/pcapng.hpp"

#include "frontend/input_error.hpp"

#include <pcap/pcap.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::uint32_t section_block = 0x0a0d0d0a;
constexpr std::uint32_t interface_block = 1;
constexpr std::uint32_t obsolete_packet_block = 2;
constexpr std::uint32_t simple_packet_block = 3;
constexpr std::uint32_t enhanced_packet_block = 6;
constexpr std::uint32_t byte_order_magic = 0x1a2b3c4d;

constexpr std::uint16_t option_end = 0;
constexpr std::uint16_t option_if_name = 2;
constexpr std::uint16_t option_if_tsresol = 9;
constexpr std::uint16_t option_if_tsoffset = 14;
constexpr std::uint16_t option_flags = 2; // epb_flags, and pack_flags of the obsolete block

// The largest block read; a longer one is taken as damage, not as a
// reason to allocate.
constexpr std::uint32_t largest_block = 16u << 20;

// A failure inside one read, turned into the reader's damage or, before
// the first interface, into input_error.
struct block_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint32_t swap32(std::uint32_t v, bool swapped) {
  return swapped ? __builtin_bswap32(v) : v;
}

frame_direction direction_of(std::uint32_t flags) {
  switch (flags & 3u) {
  case 1:
    return frame_direction::incoming;
  case 2:
    return frame_direction::outgoing;
  default:
    return frame_direction::unknown;
  }
}

// A file's link type as libpcap names it: the numbers that files carry
// are libpcap's own but for raw IP.
int link_type_of(std::uint16_t in_file) {
  constexpr std::uint16_t linktype_raw = 101;
  return in_file == linktype_raw ? DLT_RAW : in_file;
}

} // namespace

pcapng_reader::pcapng_reader(std::FILE *file, const std::string &name) : file_(file), name_(name) {
  try {
    if (read_block(0) != section_block)
      throw block_error("no section header block at the start");
    read_section();
    for (;;) {
      std::optional<std::uint32_t> type = read_block(0);
      if (!type)
        throw block_error("the capture describes no interface");
      if (*type == section_block)
        read_section();
      else if (*type == interface_block)
        break;
      else if (*type == enhanced_packet_block || *type == simple_packet_block ||
               *type == obsolete_packet_block)
        throw block_error("a packet comes before any interface is described");
    }
    read_interface();
  } catch (const block_error &error) {
    throw input_error(fmt::format("{}: {}", name_, error.what()));
  }
  first_link_type_ = interfaces_.front().link_type;
}

std::optional<captured_frame> pcapng_reader::next(std::uint64_t packet, std::string &damage) {
  try {
    while (std::optional<std::uint32_t> type = read_block(packet)) {
      if (*type == section_block)
        read_section();
      else if (*type == interface_block)
        read_interface();
      else if (*type == enhanced_packet_block || *type == simple_packet_block ||
               *type == obsolete_packet_block)
        return packet_of(*type, packet);
    }
  } catch (const block_error &error) {
    damage = error.what();
  }
  return std::nullopt;
}

// Reads one block into body_, without its type, its lengths and (for a
// section header) its byte-order mark.
std::optional<std::uint32_t> pcapng_reader::read_block(std::uint64_t packet) {
  std::uint32_t head[2];
  std::size_t got = std::fread(head, 1, sizeof head, file_);
  if (got == 0 && std::feof(file_) != 0)
    return std::nullopt;
  if (std::ferror(file_) != 0)
    broken(packet, fmt::format("cannot read: {}", std::strerror(errno)));
  if (got != sizeof head)
    broken(packet, "the file ends inside a block header");
  const bool section = head[0] == section_block;
  std::uint32_t mark = 0;
  if (section) {
    // The section's byte order is told after its length.
    if (std::fread(&mark, 1, 4, file_) != 4)
      broken(packet, "the file ends inside a section header");
    if (mark != byte_order_magic && mark != __builtin_bswap32(byte_order_magic))
      broken(packet, "a section header without its byte-order mark");
    swapped_ = mark != byte_order_magic;
  }
  const std::uint32_t type = section ? section_block : swap32(head[0], swapped_);
  const std::uint32_t length = swap32(head[1], swapped_);
  const std::uint32_t head_size = section ? 12 : 8;
  if (length < head_size + 4 || length % 4 != 0 || length > largest_block)
    broken(packet, fmt::format("a block of {} bytes, which no block can be", length));
  body_.resize(length - head_size);
  if (std::fread(body_.data(), 1, body_.size(), file_) != body_.size())
    broken(packet, std::ferror(file_) != 0 ? fmt::format("cannot read: {}", std::strerror(errno))
                                           : std::string("the file ends inside a block"));
  if (u32_at(body_.size() - 4) != length)
    broken(packet, "a block whose two lengths differ");
  body_.resize(body_.size() - 4);
  return type;
}

void pcapng_reader::read_section() {
  if (body_.size() < 12)
    throw block_error("a section header cut short");
  if (u16_at(0) != 1)
    throw block_error(
        fmt::format("pcapng version {}.{} is not one that can be read", u16_at(0), u16_at(2)));
  interfaces_.clear();
}

// The options of a block, from `at` to the end of the body: each code with
// its value, until the end option.
template <typename Visit> void pcapng_reader::options(std::size_t at, Visit visit) const {
  while (at + 4 <= body_.size()) {
    const std::uint16_t code = u16_at(at);
    const std::uint16_t size = u16_at(at + 2);
    at += 4;
    if (code == option_end || at + size > body_.size())
      return;
    visit(code, at, size);
    at += (size + 3u) & ~3u;
  }
}

void pcapng_reader::read_interface() {
  if (body_.size() < 8)
    throw block_error("an interface description cut short");
  interface described;
  described.link_type = link_type_of(u16_at(0));
  std::uint8_t resolution = 6;
  options(8, [&](std::uint16_t code, std::size_t at, std::uint16_t size) {
    if (code == option_if_name)
      described.name.assign(reinterpret_cast<const char *>(body_.data() + at),
                            strnlen(reinterpret_cast<const char *>(body_.data() + at), size));
    else if (code == option_if_tsresol && size >= 1)
      resolution = body_[at];
    else if (code == option_if_tsoffset && size >= 8) {
      std::uint64_t offset = 0;
      std::memcpy(&offset, body_.data() + at, 8);
      described.offset_seconds =
          static_cast<std::int64_t>(swapped_ ? __builtin_bswap64(offset) : offset);
    }
  });
  const unsigned exponent = resolution & 0x7fu;
  const bool binary = (resolution & 0x80u) != 0;
  if ((binary && exponent > 63) || (!binary && exponent > 19))
    throw block_error(
        fmt::format("an interface whose time resolution {:#x} cannot be read", resolution));
  described.units_per_second = 1;
  for (unsigned i = 0; i < exponent; ++i)
    described.units_per_second *= binary ? 2 : 10;
  interfaces_.push_back(std::move(described));
}

// A timestamp in nanoseconds since the epoch; damage when it does not fit
// in 64 bits.
std::int64_t pcapng_reader::nanoseconds_of(std::uint64_t stamp, const interface &from,
                                           std::uint64_t packet) const {
  constexpr std::uint64_t billion = 1'000'000'000;
  const std::uint64_t units = from.units_per_second;
  const std::uint64_t whole = stamp / units;
  const std::uint64_t rest = stamp % units;
  // rest * billion fits in 64 bits for up to 2^34 units a second; finer
  // clocks are first brought down to nanoseconds.
  const auto fraction = static_cast<std::int64_t>(
      units <= (std::uint64_t{1} << 34) ? rest * billion / units : rest / (units / billion));
  std::int64_t seconds = 0, nanoseconds = 0;
  if (whole > static_cast<std::uint64_t>(INT64_MAX) ||
      __builtin_add_overflow(static_cast<std::int64_t>(whole), from.offset_seconds, &seconds) ||
      __builtin_mul_overflow(seconds, static_cast<std::int64_t>(billion), &nanoseconds) ||
      __builtin_add_overflow(nanoseconds, fraction, &nanoseconds)) {
    std::string offset =
        from.offset_seconds == 0 ? "" : fmt::format(" (offset {} s)", from.offset_seconds);
    broken(packet, fmt::format("timestamp {} s{} lies beyond what can be replayed", whole, offset));
  }
  return nanoseconds;
}

const pcapng_reader::interface &pcapng_reader::interface_of(std::uint32_t id,
                                                            std::uint64_t packet) const {
  if (id >= interfaces_.size())
    broken(packet,
           fmt::format("a packet of interface {}, which the section does not describe", id));
  return interfaces_[id];
}

captured_frame pcapng_reader::packet_of(std::uint32_t type, std::uint64_t packet) {
  std::uint32_t id = 0;
  std::uint64_t stamp = 0;
  std::uint32_t captured = 0, wire = 0;
  std::size_t data_at = 0;
  if (type == simple_packet_block) {
    if (body_.size() < 4)
      broken(packet, "a simple packet block cut short");
    wire = u32_at(0);
    data_at = 4;
    captured = static_cast<std::uint32_t>(std::min<std::size_t>(wire, body_.size() - 4));
  } else {
    const bool enhanced = type == enhanced_packet_block;
    if (body_.size() < 20)
      broken(packet, "a packet block cut short");
    id = enhanced ? u32_at(0) : u16_at(0);
    stamp = std::uint64_t{u32_at(4)} << 32 | u32_at(8);
    captured = u32_at(12);
    wire = u32_at(16);
    data_at = 20;
    if (captured > body_.size() - data_at)
      broken(packet, fmt::format("a packet of {} bytes in a block that holds fewer", captured));
  }
  const interface &from = interface_of(id, packet);
  captured_frame frame;
  frame.bytes = {body_.data() + data_at, captured};
  frame.wire_length = std::max<std::size_t>(wire, captured);
  frame.link_type = from.link_type;
  frame.interface = from.name;
  if (type != simple_packet_block)
    options(data_at + ((captured + 3u) & ~3u),
            [&](std::uint16_t code, std::size_t at, std::uint16_t size) {
              if (code == option_flags && size >= 4)
                frame.direction = direction_of(u32_at(at) & 3u);
            });
  frame.nanoseconds = nanoseconds_of(stamp, from, packet);
  return frame;
}

std::uint16_t pcapng_reader::u16_at(std::size_t at) const {
  std::uint16_t v = 0;
  std::memcpy(&v, body_.data() + at, 2);
  return swapped_ ? __builtin_bswap16(v) : v;
}

std::uint32_t pcapng_reader::u32_at(std::size_t at) const {
  std::uint32_t v = 0;
  std::memcpy(&v, body_.data() + at, 4);
  return swap32(v, swapped_);
}

void pcapng_reader::broken(std::uint64_t packet, const std::string &why) const {
  throw block_error(packet == 0 ? why : fmt::format("{}: packet {}: {}", name_, packet, why));
}
