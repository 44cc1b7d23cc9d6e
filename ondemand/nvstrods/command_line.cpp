#include "ondemand/nvstrods/command_line.h"

#include <strings.h>

#include "foundation/trace/trace.h"

namespace velmoran::nvstrods {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Trims both ends from the second character on; the first stays.
std::string TrimPiece(const std::string& piece) {
  if (piece.size() <= 1) return piece;
  size_t end = piece.size();
  while (end > 1 && IsBlank(piece[end - 1])) --end;
  size_t begin = 1;
  while (begin < end && IsBlank(piece[begin])) ++begin;
  return piece.substr(0, 1) + piece.substr(begin, end - begin);
}

void print_usage(std::string& console) {
  NVTRACE("", TRACE_INFO, 1, "print_usage()\n");
  console += kUsageText;
}

}  // namespace

bool parse_cmd_line(const std::vector<std::string>& args, CommandLine& out, std::string& console) {
  NVTRACE("", TRACE_INFO, 1, "parse_cmd_line()\n");
  std::string line;
  for (const std::string& a : args) line += a + " ";
  NVTRACE("", TRACE_INFO, 1, "Cmd line = %s\n", line.c_str());
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t next = line.find_first_of("-/", pos);
    const std::string raw = line.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    pos = next == std::string::npos ? line.size() : next + 1;
    if (raw.empty()) continue;
    const std::string piece = TrimPiece(raw);
    const char letter = static_cast<char>(piece[0] >= 'A' && piece[0] <= 'Z' ? piece[0] - 'A' + 'a' : piece[0]);
    switch (letter) {
      case '?':
        print_usage(console);
        return false;
      case 'a':
        out.consoleMode = true;
        break;
      case 'i':
        if (piece.size() >= 3 && strncasecmp(piece.c_str(), "id:", 3) == 0) {
          out.noTaskOption = false;
          out.taskId = piece.size() > 3 && !IsBlank(piece[3]) ? piece.substr(3) : std::string();
          NVTRACE("", TRACE_INFO, 1, "=== TaskID = %s\n", out.taskId.c_str());
        }
        break;
      default:
        console += kUnknownParameterText;
        print_usage(console);
        return false;
    }
  }
  return true;
}

}  // namespace velmoran::nvstrods
