#include "service/process/command_line.h"

#include <cctype>
#include <vector>

#include "foundation/program/verbs.h"
#include "foundation/text/strings.h"

namespace velmoran::nvavmsed {

namespace {

bool IsSeparator(char c) { return c == '-' || c == '/'; }

enum : int { kAccount = program::kOwnOption, kPassword, kScript };

constexpr program::OptionRow kOptionRows[] = {
    {"u", kAccount},
    {"p", kPassword},
    {"a", program::kConsoleOption},
    {"i", program::kInstallOption},
    {"?", program::kUsageOption},
    {"r", program::kRemoveOption},
    {"t", kScript},
};

}  // namespace

CommandLine ParseOptions(std::string_view options) {
  CommandLine line;
  bool installing = false;
  for (const program::OptionPiece& piece : program::ParseOptionPieces(options, kOptionRows, {})) {
    if (piece.code == kAccount) {
      line.hasAccount = true;
      line.account = piece.value;
      continue;
    }
    if (piece.code == kPassword) {
      line.hasPassword = true;
      line.password = piece.value;
      continue;
    }
    if (installing) continue;  // only -u and -p count after -i
    switch (piece.code) {
      case program::kConsoleOption: line.console = true; break;
      case program::kInstallOption:
        installing = true;
        line.action = CommandLine::Action::Install;
        break;
      case program::kUsageOption: line.action = CommandLine::Action::Usage; return line;
      case program::kRemoveOption: line.action = CommandLine::Action::Remove; return line;
      case kScript: line.action = CommandLine::Action::Script; return line;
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
