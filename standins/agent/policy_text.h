#pragma once
// The policy text an administrator imports ("nvmactl policy import FILE"):
//
//   # comment
//   1.3.6.1.4.1.6047.20.1.10 = 5              integer (decimal, may be negative)
//   1.3.6.1.4.1.6047.20.1.11 = "some text"    text; \" \\ \n \r \t escapes
//   1.3.6.1.4.1.6047.20.1.12 = hex:0a0b       binary
//   1.3.6.1.4.1.6047.20.1.300.40.10 = table   a table, its rows follow:
//   | "task1", 1, "report.xml"
//   | "task2", 0, ""
//
// Every value replaces the variable as a whole. Blank lines are ignored.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "standins/agent/policy_data.h"

namespace nvpolicy {

constexpr size_t kMaxPolicyText = 16u << 20;

struct ParseError {
  int32_t status = 0;   // policy status: -472 bad character, -471 unexpected end
  size_t line = 0;      // 1-based
  std::string message;
};

bool ParsePolicyText(std::string_view text, std::vector<SetEntry>& out, ParseError& err);

// One value as written after "=" (integer, quoted text, hex:...). `table`
// is not accepted here.
bool ParseScalarValue(std::string_view text, Value& out);

// A table row "| cell, cell" body (after the bar).
bool ParseTableRow(std::string_view text, std::vector<Cell>& out);

// Quotes a text the way the parser reads it back.
std::string QuoteText(std::string_view s);

}  // namespace nvpolicy
