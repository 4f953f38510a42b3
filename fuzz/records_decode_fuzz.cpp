// Records decode: any bytes decode to records whose text, read back as
// `records encode` reads it, gives the same bytes again.
#include "frontend/control.hpp"
#include "frontend/records.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

// Decodes the input, writes each record as a line of control text, then parses that text and
// encodes the parsed records again. A parse error, a different length or a differing byte aborts
// the run, which makes the fuzzer report the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  decoded_records decoded = decode_platform({data, size});
  std::string text;
  for (const record &r : decoded.records) {
    text += format_control_line(r);
    if (r.expiry != 0)
      text += " expiry " + std::to_string(r.expiry);
    text += '\n';
  }
  std::istringstream in(text);
  diagnostics errors;
  std::vector<control_line> lines =
      parse_control("decoded", in, control_times::refused, errors, control_fields::raw);
  std::vector<record> records;
  for (const control_line &line : lines)
    records.push_back(line.rec);
  std::vector<std::uint8_t> again = encode_platform(records);
  // Trailing bytes are left out: 100 bytes with 4 trailing must give 96. Empty output skips
  // memcmp, whose pointers must not be null.
  if (!errors.empty() || again.size() != size - decoded.trailing ||
      (!again.empty() && std::memcmp(again.data(), data, again.size()) != 0)) {
    std::fprintf(stderr, "decoded text does not encode back:\n%s", text.c_str());
    std::abort();
  }
  return 0;
}
