// Control lines: "[@SECONDS] add|del ID RANGE", RANGE being one address,
// A-B or a prefix A/LEN. Blank lines are skipped, and a '#' word starts
// a comment that runs to the end of the line. The lines that name the same time form one control
// datagram; lines without a time form the datagram sent before the first packet.
#pragma once

#include "frontend/records.hpp"

#include "frontend/input_error.hpp"
#include "frontend/list_words.hpp"

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

struct control_line {
  unsigned line = 0;
  std::optional<std::uint64_t> at; // ticks after the first packet
  record rec;
};

struct control_datagram {
  std::optional<std::uint64_t> at; // none: before the first packet
  std::vector<record> records;
};

enum class control_times { allowed, refused };

// What a line may say of its record. checked: add or del, a range that
// runs forwards. raw: whatever a raw record holds, as `records decode`
// writes it: "op N" for another operation, a range that runs backwards,
// and "expiry N" after the range.
enum class control_fields { checked, raw };

// Reads every line of `in`; each bad line adds "NAME:LINE: message" to
// `errors` and yields nothing. A list is a number, or a name that `names`
// knows.
[[nodiscard]] std::vector<control_line>
parse_control(const std::string &name, std::istream &in, control_times times, diagnostics &errors,
              control_fields fields = control_fields::checked, const list_name_lookup &names = {});

// The datagrams to send, in the order of sending: the untimed one first,
// then one per time, earliest first; records keep their file order.
[[nodiscard]] std::vector<control_datagram> group_by_time(const std::vector<control_line> &lines);
