#pragma once
// File-system and string helpers shared by the parts of the scan server.
// Paths are cut on both '/' and '\'.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nvavsd {

// True when the path exists and is a directory.
bool is_directory(const char* path);

// "<directory>/NVAVS<yyyy><mm><dd><number as 8 hex digits>.[<extension>]"
// with the current UTC date, cut to the buffer size (always terminated).
// A null extension gives "[]".
void make_quarantine_file_name(char* buffer, size_t bufferSize, uint32_t number, const char* directory,
                               const char* extension);

// Space available to the caller and the total size of the disk holding the
// path, in KiB; false when the disk cannot be queried.
bool get_disk_space_kb(const char* path, uint64_t* freeKb, uint64_t* totalKb);

// Creates every missing directory of the path from the top down; 0, or -1
// when one cannot be created.
int make_directory_path(const char* path);

// Remove leading, trailing or both kinds of white space in place; return the
// string.
char* trim_left(char* s);
char* trim_right(char* s);
char* trim(char* s);

// Appends the text to the terminated buffer, at most size - 1 characters in
// all; the result is always terminated.
char* append_bounded(char* buffer, const char* text, size_t size);

}  // namespace nvavsd
