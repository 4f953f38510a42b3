// pcapng files read block by block, for what libpcap's reader does not
// give: each interface's own link type and name, and the direction that
// an enhanced packet block's flags record. Sections, interface
// descriptions with their time resolution and offset, enhanced, simple
// and obsolete packet blocks are read; every other block is skipped.
#pragma once

#include "captures/capture.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// The first byte of every pcapng file: its section header block's type.
inline constexpr int pcapng_first_byte = 0x0a;

class pcapng_reader {
public:
  // Reads up to the first interface description. Throws input_error with
  // a message that names the file.
  pcapng_reader(std::FILE *file, const std::string &name);

  // The next packet, valid until the next call; none at the end of the
  // file, or where it broke with `damage` set to why. `packet` is the
  // number the packet would have, for messages.
  [[nodiscard]] std::optional<captured_frame> next(std::uint64_t packet, std::string &damage);

  // The link type of the first interface.
  [[nodiscard]] int first_link_type() const { return first_link_type_; }

private:
  struct interface {
    int link_type = 0;
    std::string name;
    std::uint64_t units_per_second = 1'000'000;
    std::int64_t offset_seconds = 0;
  };

  // One whole block: its type and its body; none at a clean end.
  [[nodiscard]] std::optional<std::uint32_t> read_block(std::uint64_t packet);
  void read_section();
  void read_interface();
  [[nodiscard]] captured_frame packet_of(std::uint32_t type, std::uint64_t packet);
  [[nodiscard]] std::uint16_t u16_at(std::size_t at) const;
  [[nodiscard]] std::uint32_t u32_at(std::size_t at) const;
  [[nodiscard]] const interface &interface_of(std::uint32_t id, std::uint64_t packet) const;
  [[nodiscard]] std::int64_t nanoseconds_of(std::uint64_t stamp, const interface &from,
                                            std::uint64_t packet) const;
  template <typename Visit> void options(std::size_t at, Visit visit) const;
  [[noreturn]] void broken(std::uint64_t packet, const std::string &why) const;

  std::FILE *file_;
  const std::string &name_;
  bool swapped_ = false; // the section's byte order is not this machine's
  std::vector<std::uint8_t> body_;
  std::vector<interface> interfaces_;
  int first_link_type_ = 0;
};
