#pragma once
// The protection service's command line:
//   -i [-u<account>] [-p<password>]   install the service (-u and -p may also
//                                     stand before -i)
//   -r                                remove it
//   -a                                run as a console program
//   -t                                run the transport agent's script
//   -?                                print the usage text
// No option runs the service. The text after the program name is split at
// every '-' and '/'; the piece before the first separator is ignored; each
// further piece is an option letter (either case) followed by its value,
// trimmed of white space. So an account or password cannot hold '-' or '/'.
// Once -i is seen, the pieces after it are read for -u and -p only.
//
// Pure functions of their text; no state.
#include <string>
#include <string_view>

namespace velmoran::nvavmsed {

struct CommandLine {
  enum class Action { Run, Install, Remove, Script, Usage, Unknown };
  Action action = Action::Run;
  bool console = false;
  bool hasAccount = false;
  bool hasPassword = false;
  std::string account;
  std::string password;
};

CommandLine ParseOptions(std::string_view options);

// The options text with every password value (the rest of a 'p' piece)
// written as "(set)": what the trace shows.
std::string MaskPasswords(std::string_view options);

// The usage text with the program name filled in.
std::string UsageText(std::string_view programName);

}  // namespace velmoran::nvavmsed
