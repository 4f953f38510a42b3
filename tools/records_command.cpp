// `veskorin records encode|decode`: control lines to raw records in the
// platform's layout, and raw records back to text or JSON Lines.
#include "frontend/control.hpp"
#include "frontend/input_file.hpp"
#include "frontend/records.hpp"

#include "report/record_json.hpp"
#include "tools/commands.hpp"
#include "tools/subcommand.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <memory>

#include <optional>
#include <sstream>

namespace {

// The whole input as a stream, or nothing once `err` says why it cannot
// be read.
std::optional<std::istringstream> read_all(const std::string &input, std::ostream &err) {
  try {
    return std::istringstream(read_input(input), std::ios::binary);
  } catch (const input_error &error) {
    fmt::print(err, "{}\n", error.what());
    return std::nullopt;
  }
}

} // namespace

int run_records_encode(const std::string &input, std::ostream &out, std::ostream &err) {
  diagnostics errors;
  std::optional<std::istringstream> in = read_all(input, err);
  if (!in)
    return exit_bad_input;
  // Each line's record is all that gets written below, so a time on a line would be lost; times
  // are refused here, while a replay allows them.
  std::vector<control_line> lines =
      parse_control(input_name(input), *in, control_times::refused, errors, control_fields::raw);
  // Every error is listed before the command gives up, and no byte has gone out by then, so a bad
  // line cannot leave half an output behind.
  if (!errors.empty()) {
    for (const std::string &error : errors)
      fmt::print(err, "{}\n", error);
    fmt::print(err, "nothing written\n");
    return exit_bad_input;
  }
  // Records keep the order of their lines. Input that yields no lines writes zero bytes and still
  // succeeds.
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
  // Declared outside the try block because the span given to decode_platform points into it.
  std::string bytes;
  try {
    bytes = read_input(input);
  } catch (const input_error &error) {
    fmt::print(err, "{}\n", error.what());
    return exit_bad_input;
  }
  decoded_records decoded =
      decode_platform({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()});
  for (const record &r : decoded.records) {
    // JSON carries the expiry even when it is zero; text adds it just when it is not.
    if (format == "json")
      fmt::print(out, "{}\n", record_json(r).dump());
    else if (r.expiry != 0)
      fmt::print(out, "{} expiry {}\n", format_control_line(r), r.expiry);
    else
      fmt::print(out, "{}\n", format_control_line(r));
  }
  // Leftover bytes are no failure: two whole records and 3 more bytes print two lines, a note
  // about the 3 on err, and exit_ok.
  if (decoded.trailing != 0)
    fmt::print(err, "{}: the last {} bytes form no record (a record has {}) and are ignored\n",
               input_name(input), decoded.trailing, record_size);
  return exit_ok;
}

subcommand add_records_command(CLI::App &app) {
  struct records_options {
    std::string encode_input = "-";
    std::string decode_input = "-";
    std::string decode_format = "text";
  };
  auto records = std::make_shared<records_options>();
  CLI::App *command = app.add_subcommand("records", "Convert records between text and raw layout");
  command->require_subcommand(1);
  CLI::App *encode = command->add_subcommand(
      "encode", "Control lines (add|del ID RANGE) to raw records on stdout");
  encode->add_option("FILE", records->encode_input, "Control lines; - for stdin")
      ->capture_default_str();
  CLI::App *decode =
      command->add_subcommand("decode", "Raw records (datagrams or a stream of them) to text");
  decode->add_option("FILE", records->decode_input, "Raw records; - for stdin")
      ->capture_default_str();
  add_format_option(decode, records->decode_format);
  return {command, [records, encode](std::ostream &out, std::ostream &err) {
            if (encode->parsed())
              return run_records_encode(records->encode_input, out, err);
            return run_records_decode(records->decode_input, records->decode_format, out, err);
          }};
}
