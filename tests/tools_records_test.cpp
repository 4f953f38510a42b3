// `veskorin records`: control lines to raw records in the platform's layout
// and back, byte for byte.
#include "tools/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ADD 10.1.2.0-10.1.2.255 to list 7, then DEL 10.9.9.9 from list 7.
const std::vector<std::uint8_t> forty_bytes{
    0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x0a, 0x01, 0x02, 0x00, 0x0a, 0x01,
    0x02, 0xff, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
    0x0a, 0x09, 0x09, 0x09, 0x0a, 0x09, 0x09, 0x09, 0x00, 0x00, 0x00, 0x00};

std::string write_file(const std::string &name, const std::string &contents) {
  std::string path = testing::TempDir() + name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller opens the path. Binary mode keeps the bytes of raw records as they are.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// The length comes from the iterators, not from a terminator, so the many zero bytes in a record
// survive.
std::string as_text(const std::vector<std::uint8_t> &bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(records_encode_test, writes_the_platform_layout_byte_for_byte) {
  std::string input =
      write_file("records.txt", "add 7 10.1.2.0-10.1.2.255\n# a comment\ndel 7 10.9.9.9\n");
  std::ostringstream out, err;
  // The input has three lines but gives two records: the comment line adds no bytes.
  EXPECT_EQ(run_records_encode(input, out, err), exit_ok);
  EXPECT_EQ(out.str(), as_text(forty_bytes));
  EXPECT_EQ(err.str(), "");
}

TEST(records_encode_test, writes_nothing_when_a_line_is_bad) {
  std::string input =
      write_file("bad-records.txt", "add 7 10.1.2.0/24\n@3 del 7 10.9.9.9\nflush 7\n");
  std::ostringstream out, err;
  EXPECT_EQ(run_records_encode(input, out, err), exit_bad_input);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), input + ":2: a time such as '@3' has no place here\n" + input +
                           ":3: unknown operation 'flush' (add or del)\nnothing written\n");
}

TEST(records_decode_test, prints_control_lines_that_encode_back_to_the_same_bytes) {
  std::vector<std::uint8_t> bytes = forty_bytes;
  // A record is five 4-byte words: op, list, low, high, expiry. Byte 16 starts the first record's
  // expiry; the number words are little-endian here, so 0x2a reads as 42, while addresses keep
  // network order.
  bytes[16] = 0x2a; // an expiry word
  // The copy of the first record becomes a third one at bytes 40 to 59, with its op at 40, low at
  // 48 and high at 52.
  bytes.insert(bytes.end(), forty_bytes.begin(), forty_bytes.begin() + 20);
  bytes[40] = 0x05;                                     // an op the module acts on not at all
  std::swap_ranges(&bytes[48], &bytes[52], &bytes[52]); // a range that runs backwards
  std::string raw = write_file("records.bin", as_text(bytes));
  std::ostringstream text, err;
  EXPECT_EQ(run_records_decode(raw, "text", text, err), exit_ok);
  EXPECT_EQ(text.str(), "add 7 10.1.2.0-10.1.2.255 expiry 42\ndel 7 10.9.9.9\n"
                        "op 5 7 10.1.2.255-10.1.2.0\n");

  std::string lines = write_file("decoded.txt", text.str());
  std::ostringstream again;
  // Encoding has to accept everything decoding prints, including the numeric op, the expiry and
  // the backward range, or the round trip loses records. The err stream is shared with the
  // decoding above, so its final check covers both runs.
  EXPECT_EQ(run_records_encode(lines, again, err), exit_ok);
  EXPECT_EQ(again.str(), as_text(bytes));
  EXPECT_EQ(err.str(), "");
}

TEST(records_command_test, a_read_error_is_an_error_not_an_empty_input) {
  // Both paths can be opened on Linux but fail on reading: the first is a directory, and the start
  // of the second is an address that is not mapped.
  for (const std::string &input : {testing::TempDir(), std::string("/proc/self/mem")}) {
    SCOPED_TRACE(input);
    std::ostringstream out, err;
    EXPECT_EQ(run_records_decode(input, "text", out, err), exit_bad_input);
    EXPECT_TRUE(err.str().starts_with(input + ": cannot read: ")) << err.str();
    std::ostringstream encoded, encode_err;
    EXPECT_EQ(run_records_encode(input, encoded, encode_err), exit_bad_input);
    // Both commands must report the failure in the same words.
    EXPECT_EQ(encode_err.str(), err.str());
    EXPECT_EQ(out.str() + encoded.str(), "");
  }
}

TEST(records_decode_test, reports_a_trailing_piece_and_writes_json_lines) {
  std::vector<std::uint8_t> bytes = forty_bytes;
  bytes.insert(bytes.end(), {0x02, 0x00, 0x00, 0x00, 0x09}); // 45 bytes: two records and 5 more
  bytes[0] = 0x05;                                           // an op the module acts on not at all
  std::string raw = write_file("trailing.bin", as_text(bytes));
  std::ostringstream out, err;
  // Leftover bytes draw a message on err but do not fail the command; the two whole records are
  // still printed.
  EXPECT_EQ(run_records_decode(raw, "json", out, err), exit_ok);
  EXPECT_EQ(err.str(),
            raw + ": the last 5 bytes form no record (a record has 20) and are ignored\n");

  std::istringstream lines(out.str());
  std::string line;
  std::vector<nlohmann::json> objects;
  // Each line has to be a complete JSON document by itself; parse throws on anything else, which
  // fails the test.
  while (std::getline(lines, line))
    objects.push_back(nlohmann::json::parse(line));
  // An assertion rather than an expectation, since the lines below index both objects.
  ASSERT_EQ(objects.size(), 2u);
  // An op without a name is written as a number, a known one as a string. Comparing parsed objects
  // leaves the order of the keys open.
  EXPECT_EQ(objects[0],
            nlohmann::json::parse(
                R"({"op":5,"list":7,"low":"10.1.2.0","high":"10.1.2.255","expiry":0})"));
  EXPECT_EQ(objects[1],
            nlohmann::json::parse(
                R"({"op":"del","list":7,"low":"10.9.9.9","high":"10.9.9.9","expiry":0})"));
}

} // namespace
