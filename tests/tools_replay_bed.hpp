// What the replay's tests are built from: IPv4 packets in the frames of
// every link type, captures written with libpcap's own writer, a filter_observer
// that keeps every event it is told, and replays of rule and control lines
// run through the library or through the command as a user runs it.
#pragma once

#include "kernel/host.hpp"
#include "tools/commands.hpp"
#include "tools/replay.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace replay_bed {

using bytes = std::vector<std::uint8_t>;

constexpr u32 A1 = 0x0a000001; // 10.0.0.1
constexpr u32 A2 = 0x0a000002;
constexpr u32 A3 = 0x0a000003;
constexpr u32 A4 = 0x0a000004;
constexpr u32 A5 = 0x0a000005;
constexpr u32 SERVER = 0x0a000009;
constexpr u8 UDP = 17;
constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86dd;

inline bytes udp(u32 src, std::size_t payload = 8) {
  return kernel::ipv4_packet(src, SERVER, UDP, payload);
}

// An IPv4 header of 16 bytes: malformed.
inline bytes short_header() {
  bytes packet = udp(A3);
  packet[0] = 0x44;
  return packet;
}

inline bytes ipv6_header() {
  bytes packet(40, 0);
  packet[0] = 0x60;
  return packet;
}

inline void put16(bytes &out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline bytes joined(bytes head, const bytes &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

inline bytes ethernet(std::uint16_t type, const bytes &payload,
                      std::vector<std::uint16_t> tags = {}) {
  bytes frame{0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  for (std::uint16_t tag : tags) {
    put16(frame, tag);
    put16(frame, 0x0064); // priority 0, VLAN 100
  }
  put16(frame, type);
  return joined(frame, payload);
}

// A VLAN tag in front of the payload, as Linux cooked captures carry one.
inline bytes vlan_tagged(std::uint16_t type, const bytes &payload) {
  bytes tag{0x00, 0x64};
  put16(tag, type);
  return joined(tag, payload);
}

inline bytes linux_cooked(std::uint16_t type, const bytes &payload) {
  bytes frame{0, 0, 0, 1, 0, 6, 0x02, 0, 0, 0, 0, 0x01, 0, 0};
  put16(frame, type);
  return joined(frame, payload);
}

inline bytes linux_cooked_v2(std::uint16_t type, const bytes &payload) {
  bytes frame;
  put16(frame, type);
  bytes rest{0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 0x02, 0, 0, 0, 0, 0x01, 0, 0};
  return joined(joined(frame, rest), payload);
}

// BSD loopback: the address family first, in either byte order.
inline bytes loopback(std::uint16_t type, const bytes &payload, bool big_endian) {
  std::uint8_t family = type == ETHERTYPE_IPV4 ? 2 : 24;
  bytes header = big_endian ? bytes{0, 0, 0, family} : bytes{family, 0, 0, 0};
  return joined(header, payload);
}

// A capture written with libpcap's own writer; closed on destruction.
class capture_writer {
public:
  capture_writer(const std::string &path, int link_type)
      : dead_(pcap_open_dead(link_type, 65535)), dumper_(pcap_dump_open(dead_, path.c_str())) {}
  ~capture_writer() {
    pcap_dump_close(dumper_);
    pcap_close(dead_);
  }
  capture_writer(const capture_writer &) = delete;
  capture_writer &operator=(const capture_writer &) = delete;

  // A frame `milliseconds` after the capture's start; `wire_length` as the
  // frame had on the wire when it was cut short.
  void add(std::int64_t milliseconds, const bytes &frame, std::size_t wire_length = 0) {
    add_micros(milliseconds * 1000, frame, wire_length);
  }

  void add_micros(std::int64_t after_start, const bytes &frame, std::size_t wire_length = 0) {
    std::int64_t micros = start_micros + after_start;
    pcap_pkthdr header{};
    header.ts.tv_sec = micros / 1'000'000;
    header.ts.tv_usec = micros % 1'000'000;
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = static_cast<bpf_u_int32>(std::max(frame.size(), wire_length));
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &header, frame.data());
  }

private:
  static constexpr std::int64_t start_micros = 1'700'000'000'000'000;
  pcap_t *dead_;
  pcap_dumper_t *dumper_;
};

inline std::string temp_path(const std::string &name) {
  return testing::TempDir() + "tools_replay_" + name;
}

// A notification or control datagram as heard: its tick and its records as
// control lines (the expiry word is the module's to fill).
struct heard {
  std::uint64_t tick;
  std::vector<std::string> records;
  friend bool operator==(const heard &, const heard &) = default;
  friend std::ostream &operator<<(std::ostream &out, const heard &h) {
    out << "tick " << h.tick << ":";
    for (const std::string &r : h.records)
      out << " [" << r << "]";
    return out;
  }
};

inline heard heard_at(std::uint64_t tick, std::span<const record> records) {
  heard h{tick, {}};
  for (const record &r : records)
    h.records.push_back(format_control_line(r));
  return h;
}

class recorder final : public filter_observer {
public:
  void control_sent(std::uint64_t tick, std::span<const record> records) override {
    control.push_back(heard_at(tick, records));
  }
  void notification(std::uint64_t tick, std::span<const record> records) override {
    notifications.push_back(heard_at(tick, records));
    for (const record &r : records)
      if (r.op == VESKORIN_OP_ADD)
        EXPECT_EQ(r.low, r.high);
      else
        EXPECT_EQ(r.expiry, 0u);
  }
  void kernel_log(std::uint64_t tick, std::string_view line) override {
    log.push_back(std::to_string(tick) + ": " + std::string(line));
  }
  void summary(const filter_summary &s) override {
    summary_ = s;
    lists = copy_lists(s);
  }

  std::vector<heard> control;
  std::vector<heard> notifications;
  std::vector<std::string> log;
  filter_summary summary_;
  std::vector<list_snapshot> lists; // read while the summary was written
};

struct replay_run {
  replay_result result;
  recorder heard;
};

inline replay_run run_replay_of(const std::string &rule_lines,
                                const std::vector<std::string> &captures,
                                const std::string &control_lines = "", bool drain = false) {
  replay_run run;
  replay_request request;
  diagnostics errors;
  std::istringstream rules("*filter\n" + rule_lines + "COMMIT\n");
  request.rules_path = "rules";
  request.rules = parse_rules("rules", rules, errors);
  std::istringstream control(control_lines);
  request.control =
      group_by_time(parse_control("control", control, control_times::allowed, errors));
  EXPECT_EQ(errors, diagnostics{});
  for (const std::string &path : captures)
    request.captures.push_back(std::make_unique<capture_file>(path));
  request.drain = drain;
  run.result = replay(request, run.heard);
  return run;
}

inline constexpr const char *learn_udp =
    "-A INPUT -p udp -j VESKORIN --id 1 --dir src --timeout 5\n";

// One capture: `frames` at their milliseconds, all Ethernet.
inline std::string ethernet_capture(const std::string &name,
                                    const std::vector<std::pair<std::int64_t, bytes>> &packets) {
  std::string path = temp_path(name + ".pcap");
  capture_writer capture(path, DLT_EN10MB);
  for (const auto &[at, packet] : packets)
    capture.add(at, ethernet(ETHERTYPE_IPV4, packet));
  return path;
}

// The command as a user runs it: files in, text or JSON out, exit status.
struct command_run {
  int status;
  std::string out;
  std::string err;
};

inline command_run run_command(const replay_options &options) {
  std::ostringstream out, err;
  int status = run_replay(options, out, err);
  return {status, out.str(), err.str()};
}

inline std::string write_file(const std::string &name, const std::string &text) {
  std::string path = temp_path(name);
  std::ofstream(path) << text;
  return path;
}

// A classic pcap file written here without libpcap: a header of the given
// magic and then the raw bytes that follow it.
inline std::string file_of(const std::string &name, const bytes &contents) {
  std::string path = temp_path(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(contents.data()),
             static_cast<std::streamsize>(contents.size()));
  return path;
}

inline void put32le(bytes &out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}
} // namespace replay_bed
