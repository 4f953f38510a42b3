// A fault in what the user gave the command: a word of a rule or control
// line, a capture that cannot be opened. The message names what is wrong;
// whoever catches it adds where (file and line) and carries on with the
// next line, so that one run reports every bad line.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

class input_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Every "FILE:LINE: message" that reading one input produced, in file order.
using diagnostics = std::vector<std::string>;
