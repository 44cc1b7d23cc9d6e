#pragma once
// A program's command line: the one parser of its options and the verbs a
// service program shares (run in console mode, install, remove, usage).
//
// ParseOptionPieces reads a command line (the arguments joined by blanks) as
// pieces: the text is cut at every '-' and '/', and each piece, trimmed of
// white space after its first character, names an option by its leading
// letters followed by the option's value. The program gives its options in a
// table; the first row whose name starts the piece, without regard to case,
// names it, and the rest of the piece is its value. A piece no row names has
// the code kUnknownOption. So a value holds neither '-' nor '/'.
// OptionSyntax says whether the text before the first separator is a piece
// too and whether empty pieces are passed over, and which white space the
// trim takes (foundation/text/strings.h).
//
// RunServiceVerb installs or removes the program's service and prints the
// program's texts for the outcome (ServiceVerbTexts; the defaults are the
// shared ones).
//
// Pure functions of their input, but for RunServiceVerb, which acts on the
// service manager and writes to standard output.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/strings.h"

namespace velmoran::program {

// Codes of the verbs; a program's own options take codes from kOwnOption on.
enum OptionCode : int {
  kUnknownOption = -1,
  kConsoleOption = 0,
  kInstallOption,
  kRemoveOption,
  kUsageOption,
  kOwnOption = 0x100,
};

struct OptionRow {
  std::string_view name;  // not empty
  int code;
};

struct OptionSyntax {
  bool leadingPieceCounts = false;
  bool emptyPiecesSkipped = false;
  TrimSet trim = TrimSet::Unicode;
};

struct OptionPiece {
  int code = kUnknownOption;
  std::string value;  // the piece after the row's name
};

std::vector<OptionPiece> ParseOptionPieces(std::string_view text, std::span<const OptionRow> rows,
                                           const OptionSyntax& syntax);

// What a service program prints for its install and remove verbs; each with
// a "%s" takes the service name.
struct ServiceVerbTexts {
  const char* serviceName = nullptr;
  const char* displayName = nullptr;
  const char* dependencies = nullptr;  // install_nt_service's list (null: none)
  const char* installed = "%s has been installed\n";
  const char* installFailed = "Error: Installation failed\n";
  const char* removed = "%s has been removed\n";
  const char* removeFailed = "Error: Failed to remove the service\n";
};

// kInstallOption (with the account and password, null for the local system)
// or kRemoveOption; true when it succeeded.
bool RunServiceVerb(int code, const ServiceVerbTexts& texts, const char* account = nullptr,
                    const char* password = nullptr);

}  // namespace velmoran::program
