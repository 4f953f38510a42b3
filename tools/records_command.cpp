// `veskorin records encode|decode`: control lines to raw records in the
// platform's layout, and raw records back to text or JSON Lines.
#include "frontend/control.hpp"
#include "frontend/records.hpp"

#include "tools/commands.hpp"
#include "tools/record_json.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <fstream>
#include <iostream>
#include <iterator>

namespace {

std::string display_name(const std::string &input) {
  return input == "-" ? "stdin" : input;
}

// Runs `read` on the input, the file or standard input.
template <typename Read> bool with_input(const std::string &input, std::ostream &err, Read read) {
  if (input == "-") {
    read(std::cin);
    return true;
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    fmt::print(err, "{}: cannot be opened\n", input);
    return false;
  }
  read(in);
  return true;
}

} // namespace

int run_records_encode(const std::string &input, std::ostream &out, std::ostream &err) {
  diagnostics errors;
  std::vector<control_line> lines;
  if (!with_input(input, err, [&](std::istream &in) {
        lines = parse_control(display_name(input), in, control_times::refused, errors);
      }))
    return exit_bad_input;
  if (!errors.empty()) {
    for (const std::string &error : errors)
      fmt::print(err, "{}\n", error);
    fmt::print(err, "nothing written\n");
    return exit_bad_input;
  }
  std::vector<record> records;
  for (const control_line &line : lines)
    records.push_back(line.rec);
  std::vector<std::uint8_t> bytes = encode_platform(records);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.flush();
  return exit_ok;
}

int run_records_decode(const std::string &input, const std::string &format, std::ostream &out,
                       std::ostream &err) {
  std::vector<std::uint8_t> bytes;
  if (!with_input(input, err, [&](std::istream &in) {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }))
    return exit_bad_input;
  decoded_records decoded = decode_platform(bytes);
  for (const record &r : decoded.records) {
    if (format == "json")
      fmt::print(out, "{}\n", record_json(r).dump());
    else if (r.expiry != 0)
      fmt::print(out, "{} # expiry {}\n", format_control_line(r), r.expiry);
    else
      fmt::print(out, "{}\n", format_control_line(r));
  }
  if (decoded.trailing != 0)
    fmt::print(err, "{}: the last {} bytes form no record (a record has {}) and are ignored\n",
               display_name(input), decoded.trailing, record_size);
  return exit_ok;
}
