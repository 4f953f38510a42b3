// One capture file, pcap or pcapng, read through libpcap packet by packet.
#pragma once

#include "captures/link_layer.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct pcap;
class pcapng_reader;

struct captured_frame {
  std::int64_t nanoseconds = 0; // timestamp since the epoch
  std::span<const std::uint8_t> bytes;
  std::size_t wire_length = 0; // length on the wire, at least bytes.size()
  int link_type = 0;           // of the interface it was captured on
  // The name of that interface, where the capture records it; "" otherwise.
  std::string_view interface;
  // As the capture's own records mark it (pcapng's packet flags); a link
  // header may tell it too (frame_ipv4).
  frame_direction direction = frame_direction::unknown;
};

class capture_file {
public:
  // Opens the file and checks its (first interface's) link type. Throws input_error with a
  // message that names the file.
  explicit capture_file(std::string path);
  // Reads an open stream, which the capture then owns (standard input
  // stays open). `name` names it in messages.
  capture_file(std::string name, std::FILE *file);
  ~capture_file();
  capture_file(const capture_file &) = delete;
  capture_file &operator=(const capture_file &) = delete;

  // The next frame, valid until the next call; none at the end of the file
  // or where it broke, which damage() then describes.
  [[nodiscard]] std::optional<captured_frame> next();

  [[nodiscard]] const std::string &path() const { return path_; }
  [[nodiscard]] int link_type() const { return link_type_; }
  [[nodiscard]] std::uint64_t frames_read() const { return frames_read_; }
  // "" while the file reads well; otherwise where and why it broke.
  [[nodiscard]] const std::string &damage() const { return damage_; }
  // Reads no further: the file is taken as broken at the frame last
  // handed out, which no longer counts as read, as `damage` says.
  std::nullopt_t stop(std::string damage);
  // Bytes of the file read so far, and its size, for progress.
  [[nodiscard]] std::uint64_t position() const;
  [[nodiscard]] std::uint64_t size() const { return size_; }

private:
  void open_pcapng(std::FILE *file);
  void open_pcap(std::FILE *file);

  std::string path_;
  std::FILE *file_ = nullptr;
  pcap *handle_ = nullptr;                // a pcap file, read by libpcap
  std::unique_ptr<pcapng_reader> pcapng_; // or a pcapng file
  int link_type_ = 0;
  std::uint64_t frames_read_ = 0;
  std::uint64_t size_ = 0;
  std::string damage_;
  bool ended_ = false;
};
