#pragma once
// The suspicion texts the scan server gives an object whose archive it could
// not or would not open, and the one recogniser of each: the server writes
// them (scan-server/engines) and tells its own apart by them, the scanners
// (the SMTP sink, the store and on-demand scanners) read them back from the
// result text to choose the action their settings give. A text is recognised
// whole and without regard to case; a disallowed member's text by its fixed
// beginning and end around the member's name, so a name cannot make it look
// like another suspicion. Anything else is an ordinary suspicion.
#include <string>
#include <string_view>

namespace nvavsd::suspicion {

inline constexpr char kPasswordProtectedArchive[] = "Password protected archive";
inline constexpr char kExceededNestingLevel[] = "Exceeded maximum nesting level";

// "Disallowed file (<member>) inside archive".
std::string DisallowedFileInArchive(std::string_view member);

bool IsPasswordProtectedArchive(std::string_view text);
bool IsExceededNestingLevel(std::string_view text);
bool IsDisallowedFileInArchive(std::string_view text);

}  // namespace nvavsd::suspicion
