// The floor for a replay: read a capture with libpcap and touch each IPv4
// header behind an Ethernet header, nothing more. Prints the packets read
// and a checksum of their source addresses, so that the work is not
// optimised away.
//
//   veskorin_pcap_floor CAPTURE
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CAPTURE\n", argv[0]);
    return 2;
  }
  char error[PCAP_ERRBUF_SIZE];
  pcap_t *capture = pcap_open_offline(argv[1], error);
  if (!capture) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  constexpr std::size_t ethernet = 14;
  std::uint64_t packets = 0, sum = 0;
  pcap_pkthdr *header;
  const u_char *data;
  int status;
  while ((status = pcap_next_ex(capture, &header, &data)) == 1) {
    if (header->caplen < ethernet + 20 || (data[ethernet] >> 4) != 4)
      continue;
    std::uint32_t source;
    std::memcpy(&source, data + ethernet + 12, sizeof source);
    sum += source;
    ++packets;
  }
  if (status == PCAP_ERROR)
    std::fprintf(stderr, "%s\n", pcap_geterr(capture));
  pcap_close(capture);
  std::printf("%llu IPv4 packets, checksum %llu\n", static_cast<unsigned long long>(packets),
              static_cast<unsigned long long>(sum));
  return status == PCAP_ERROR ? 1 : 0;
}
