#include "tools/capture.hpp"

#include "frontend/input_error.hpp"

#include "tools/link_layer.hpp"

#include <pcap/pcap.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

capture_file::capture_file(std::string path) : path_(std::move(path)) {
  char error[PCAP_ERRBUF_SIZE] = "";
  handle_ =
      pcap_open_offline_with_tstamp_precision(path_.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
  if (handle_ == nullptr) {
    std::string_view message(error);
    // libpcap names the file itself when it cannot open it, not when it
    // cannot read its format.
    throw input_error(message.starts_with(path_ + ":") ? std::string(message)
                                                       : fmt::format("{}: {}", path_, message));
  }
  link_type_ = pcap_datalink(handle_);
  if (!link_type_supported(link_type_)) {
    pcap_close(handle_);
    throw input_error(fmt::format("{}: link type {} is not one that can be replayed", path_,
                                  link_type_name(link_type_)));
  }
  std::error_code ignored;
  size_ = std::filesystem::file_size(path_, ignored);
  if (ignored)
    size_ = 0;
}

capture_file::~capture_file() {
  pcap_close(handle_);
}

std::optional<captured_frame> capture_file::next() {
  if (ended_)
    return std::nullopt;
  pcap_pkthdr *header = nullptr;
  const u_char *data = nullptr;
  int result = pcap_next_ex(handle_, &header, &data);
  if (result == 1) {
    ++frames_read_;
    std::int64_t nanoseconds = static_cast<std::int64_t>(header->ts.tv_sec) * 1'000'000'000 +
                               static_cast<std::int64_t>(header->ts.tv_usec);
    return captured_frame{.nanoseconds = nanoseconds,
                          .bytes = {data, header->caplen},
                          .wire_length = std::max<std::size_t>(header->len, header->caplen)};
  }
  ended_ = true;
  if (result != PCAP_ERROR_BREAK)
    damage_ = fmt::format("{}: packet {}: {}", path_, frames_read_ + 1, pcap_geterr(handle_));
  return std::nullopt;
}

std::uint64_t capture_file::position() const {
  std::FILE *file = pcap_file(handle_);
  if (file == nullptr)
    return 0;
  // ftell fails on a pipe, so the position there is 0.
  long at = std::ftell(file);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}
