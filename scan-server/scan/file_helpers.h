#pragma once
// File-name helpers of the scan server, shared by the scan options, the
// engines and the transactions: file size and extension, unique work-file
// names, wildcard matching against mask and extension lists, and trimming.
// Names are cut on both '/' and '\'. The matching is foundation/text's one
// wildcard matcher read the scan server's way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nvavsd {

// Work files of network mode are "<directory>/nvavs<unique part>.<ext>"; the
// work-directory cleaner and the start-up removal take files so named.
inline constexpr const char* kWorkFilePrefix = "nvavs";

// The size (low 32 bits) of the file, -1 when there is none.
int32_t get_file_size(const char* path);
// The text after the last "." of the last path component, null without one.
const char* get_file_extension(const char* path);
// A new unique file name "<dir>/<prefix><pid hex><time hex><counter>.<ext>"
// in an existing directory (at most 260 characters), or empty. An extension
// with path or wildcard characters, or none, becomes "tmp"; no prefix
// becomes "tmp".
std::string make_work_file_name(const char* directory, const char* prefix, const char* extension);
// The name itself, in a directory that is not looked at and without a
// length limit; the one counter of work-file names is the process's.
std::string UniqueWorkFileName(std::string_view directory, std::string_view prefix, std::string_view extension);
// The extension when it may stand in a file name (no path or wildcard
// characters), else "tmp" (also for null).
std::string_view WorkFileExtension(const char* extension);
// Appends a path separator to a non-empty path without one (within `size`
// bytes of the buffer).
void append_backslash(char* path, size_t size);
void append_backslash(std::string& path);

// Case-insensitive wildcard match ("?" one character, "*" any run; "**"
// matches whatever follows, and "*." and "*.*" match every name).
bool match_wildcard(const char* name, const char* pattern);
// Newline-separated masks (at most 255 characters of each are used).
bool match_mask_list(const char* name, const char* masks);
// Blank-separated extensions; "." or "*" also matches a name without one.
bool match_extension_list(const char* fileName, const char* extensions);
// "A B ." -> "*.A\n*.B\n*."; an empty input leaves `out` unchanged.
void make_wildcard_list(const char* extensions, std::string& out);
// Removes white space (the ASCII set) at both ends, in place; returns the
// text.
char* trim_string(char* text);
std::string& trim_string(std::string& text);

}  // namespace nvavsd
