#pragma once
// File-name checks and path pieces. Outside names are split on both '/' and
// '\'.
#include <cstdint>

// True when `name` is usable as a file name: no reserved device name at its
// start, none of \ / , ; : | < > " + = [ ] (nor * ? with `strict`), not
// empty, at most 256 characters, and not starting with a dot.
bool NvIsValidFileName(const char* name, bool strict);

// Pointer after the last dot of the last path component, null when it has
// none (or for null).
const char* NvGetFileExtension(const char* path);

// Pointer after the last slash or backslash; the path itself when there is
// none; null for null.
const char* NvGetFileName(const char* path);

// Size in bytes of the first match of a path or of a search pattern ("*" and
// "?" in its last component, compared without regard to case, a final ".*"
// also matching a name without extension; the smallest matching name counts
// as the first); -1 when nothing matches or the path is
// null. Windows-style paths are mapped below the machine root.
int64_t NvFileExists(const char* pathOrPattern);
