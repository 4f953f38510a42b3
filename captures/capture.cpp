#include "captures/capture.hpp"

#include "frontend/input_error.hpp"

#include "captures/link_layer.hpp"
#include "captures/pcapng.hpp"

#include <pcap/pcap.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// What the first byte of a capture says about it, before libpcap reads it
// (a byte read here is pushed back). An empty input and a compressed one
// get their own words; libpcap would only call them unknown or truncated.
int check_first_byte(std::FILE *file, const std::string &name) {
  int first = std::getc(file);
  if (first == EOF && std::ferror(file) != 0)
    throw input_error(fmt::format("{}: cannot read: {}", name, std::strerror(errno)));
  if (first == EOF)
    throw input_error(fmt::format("{}: empty file", name));
  std::ungetc(first, file);
  if (first == 0x1f)
    throw input_error(fmt::format(
        "{}: gzip-compressed; decompress it on the way in: zcat {} | veskorin replay RULES -", name,
        name == "-" ? "FILE" : name));
  return first;
}

std::FILE *open_capture(const std::string &path) {
  if (path == "-")
    return stdin;
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    throw input_error(fmt::format("{}: cannot be opened: {}", path, std::strerror(errno)));
  return file;
}

// A timestamp in nanoseconds since the epoch; none when it does not fit
// in 64 bits.
std::optional<std::int64_t> nanoseconds_of(const timeval &ts) {
  std::int64_t nanoseconds = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), 1'000'000'000, &nanoseconds) ||
      __builtin_add_overflow(nanoseconds, static_cast<std::int64_t>(ts.tv_usec), &nanoseconds))
    return std::nullopt;
  return nanoseconds;
}

} // namespace

capture_file::capture_file(std::string path) : capture_file(path, open_capture(path)) {
  std::error_code ignored;
  size_ = path_ == "-" ? 0 : std::filesystem::file_size(path_, ignored);
  if (ignored)
    size_ = 0;
}

capture_file::capture_file(std::string name, std::FILE *file) : path_(std::move(name)) {
  int first = 0;
  try {
    first = check_first_byte(file, path_);
    if (first == pcapng_first_byte)
      open_pcapng(file);
  } catch (const input_error &) {
    if (file != stdin)
      std::fclose(file);
    throw;
  }
  if (first != pcapng_first_byte)
    open_pcap(file);
}

// Each interface of a pcapng file may have its own link type, which
// libpcap's reader refuses; the first one's is checked here, the others'
// frames are read by their own.
void capture_file::open_pcapng(std::FILE *file) {
  pcapng_ = std::make_unique<pcapng_reader>(file, path_);
  file_ = file;
  link_type_ = pcapng_->first_link_type();
  if (!link_type_supported(link_type_))
    throw input_error(fmt::format("{}: link type {} is not one that can be replayed", path_,
                                  link_type_name(link_type_)));
}

void capture_file::open_pcap(std::FILE *file) {
  char error[PCAP_ERRBUF_SIZE] = "";
  handle_ = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, error);
  if (handle_ == nullptr) {
    if (file != stdin)
      std::fclose(file);
    throw input_error(fmt::format("{}: {}", path_, error));
  }
  link_type_ = pcap_datalink(handle_);
  if (!link_type_supported(link_type_)) {
    pcap_close(handle_);
    throw input_error(fmt::format("{}: link type {} is not one that can be replayed", path_,
                                  link_type_name(link_type_)));
  }
}

capture_file::~capture_file() {
  if (handle_ != nullptr)
    pcap_close(handle_);
  if (file_ != nullptr && file_ != stdin)
    std::fclose(file_);
}

std::optional<captured_frame> capture_file::next() {
  if (ended_)
    return std::nullopt;
  if (pcapng_) {
    std::optional<captured_frame> frame = pcapng_->next(frames_read_ + 1, damage_);
    if (frame)
      ++frames_read_;
    else
      ended_ = true;
    return frame;
  }
  pcap_pkthdr *header = nullptr;
  const u_char *data = nullptr;
  int result = pcap_next_ex(handle_, &header, &data);
  if (result == 1) {
    std::optional<std::int64_t> nanoseconds = nanoseconds_of(header->ts);
    if (!nanoseconds) {
      ended_ = true;
      damage_ = fmt::format("{}: packet {}: timestamp {} s lies beyond what can be replayed", path_,
                            frames_read_ + 1, header->ts.tv_sec);
      return std::nullopt;
    }
    ++frames_read_;
    return captured_frame{.nanoseconds = *nanoseconds,
                          .bytes = {data, header->caplen},
                          .wire_length = std::max<std::size_t>(header->len, header->caplen),
                          .link_type = link_type_,
                          .interface = {},
                          .direction = frame_direction::unknown};
  }
  ended_ = true;
  if (result != PCAP_ERROR_BREAK)
    damage_ = fmt::format("{}: packet {}: {}", path_, frames_read_ + 1, pcap_geterr(handle_));
  return std::nullopt;
}

std::nullopt_t capture_file::stop(std::string damage) {
  ended_ = true;
  if (frames_read_ != 0)
    --frames_read_;
  damage_ = std::move(damage);
  return std::nullopt;
}

std::uint64_t capture_file::position() const {
  std::FILE *file = handle_ != nullptr ? pcap_file(handle_) : file_;
  if (file == nullptr)
    return 0;
  long at = std::ftell(file);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}
