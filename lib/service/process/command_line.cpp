#include "lib/service/process/command_line.h"

#include <cctype>
#include <vector>

#include "foundation/text/strings.h"

namespace velmoran::nvavmsed {

namespace {

bool IsSeparator(char c) { return c == '-' || c == '/'; }

// The pieces after the first separator, each without its separator.
std::vector<std::string_view> Pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t at = text.find_first_of("-/");
  while (at != std::string_view::npos) {
    const size_t next = text.find_first_of("-/", at + 1);
    pieces.push_back(text.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
    at = next;
  }
  return pieces;
}

char Letter(std::string_view piece) {
  return piece.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(piece[0])));
}

std::string Value(std::string_view piece) {
  std::string value(piece.empty() ? std::string_view() : piece.substr(1));
  Trim(value);
  return value;
}

}  // namespace

CommandLine ParseOptions(std::string_view options) {
  CommandLine line;
  const std::vector<std::string_view> pieces = Pieces(options);
  bool installing = false;
  for (std::string_view piece : pieces) {
    const char letter = Letter(piece);
    if (letter == 'u') {
      line.hasAccount = true;
      line.account = Value(piece);
      continue;
    }
    if (letter == 'p') {
      line.hasPassword = true;
      line.password = Value(piece);
      continue;
    }
    if (installing) continue;  // only -u and -p count after -i
    switch (letter) {
      case 'a':
        line.console = true;
        break;
      case 'i':
        installing = true;
        line.action = CommandLine::Action::Install;
        break;
      case '?':
        line.action = CommandLine::Action::Usage;
        return line;
      case 'r':
        line.action = CommandLine::Action::Remove;
        return line;
      case 't':
        line.action = CommandLine::Action::Script;
        return line;
      default:
        line.action = CommandLine::Action::Unknown;
        return line;
    }
  }
  return line;
}

std::string MaskPasswords(std::string_view options) {
  std::string out;
  out.reserve(options.size());
  size_t i = 0;
  while (i < options.size()) {
    const char c = options[i];
    out.push_back(c);
    ++i;
    if (!IsSeparator(c) || i >= options.size() || std::tolower(static_cast<unsigned char>(options[i])) != 'p') continue;
    out.push_back(options[i]);
    size_t end = i + 1;
    while (end < options.size() && !IsSeparator(options[end])) ++end;
    std::string value(options.substr(i + 1, end - i - 1));
    if (!Trim(value).empty()) out += "(set) ";
    i = end;
  }
  return out;
}

std::string UsageText(std::string_view programName) {
  const std::string name(programName);
  return "\nUSAGE:\n\t" + name + " [-i [-uAccountName] [-pAccountPassword] | -r]\n\t" + name +
         " [-a]\n\nOPTIONS:\n-i\tinstall the service\n-r\tuninstall the service\n-a\trun as a console "
         "application\n-?\tto show this help information\n";
}

}  // namespace velmoran::nvavmsed
