// pcapng files as a capture tool writes them, for tests: one section,
// interfaces with their own link types and names, enhanced packet blocks
// with optional packet flags (the direction), little-endian, microseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcapng_bed {

using bytes = std::vector<std::uint8_t>;

// The direction of enhanced packet block flags.
inline constexpr std::uint32_t inbound = 1;
inline constexpr std::uint32_t outbound = 2;

class pcapng_writer {
public:
  pcapng_writer() {
    bytes body;
    put32(body, 0x1a2b3c4d);
    put16(body, 1);
    put16(body, 0);
    put32(body, 0xffffffff); // section length unknown
    put32(body, 0xffffffff);
    block(0x0a0d0d0a, body);
  }

  // An interface; `name` empty for none recorded.
  void interface(std::uint16_t link_type, const std::string &name) {
    bytes body;
    put16(body, link_type);
    put16(body, 0);
    put32(body, 65535);
    if (!name.empty())
      option(body, 2, bytes(name.begin(), name.end()));
    option(body, 0, {});
    block(1, body);
  }

  // A frame on interface `id`, `micros` after 1.7e9 s; `flags` 0 for no
  // flags option.
  void packet(std::uint32_t id, std::uint64_t micros, const bytes &frame, std::uint32_t flags = 0) {
    const std::uint64_t stamp = 1'700'000'000'000'000 + micros;
    bytes body;
    put32(body, id);
    put32(body, static_cast<std::uint32_t>(stamp >> 32));
    put32(body, static_cast<std::uint32_t>(stamp));
    put32(body, static_cast<std::uint32_t>(frame.size()));
    put32(body, static_cast<std::uint32_t>(frame.size()));
    body.insert(body.end(), frame.begin(), frame.end());
    body.resize((body.size() + 3) & ~std::size_t{3}, 0);
    if (flags != 0) {
      bytes value;
      put32(value, flags);
      option(body, 2, value);
      option(body, 0, {});
    }
    block(6, body);
  }

  [[nodiscard]] const bytes &file() const { return file_; }

private:
  static void put16(bytes &out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  static void put32(bytes &out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v));
    put16(out, static_cast<std::uint16_t>(v >> 16));
  }
  static void option(bytes &out, std::uint16_t code, const bytes &value) {
    put16(out, code);
    put16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);
  }
  void block(std::uint32_t type, const bytes &body) {
    put32(file_, type);
    put32(file_, static_cast<std::uint32_t>(body.size() + 12));
    file_.insert(file_.end(), body.begin(), body.end());
    put32(file_, static_cast<std::uint32_t>(body.size() + 12));
  }

  bytes file_;
};

} // namespace pcapng_bed
