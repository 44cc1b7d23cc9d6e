#pragma once
// Small services of the scan server: the engine database age check with its
// date parsing, and file-name helpers (size, extension, unique work files,
// wildcard and extension lists, trimming).
#include <cstdint>
#include <ctime>
#include <string>

namespace nvavsd {

class FPolicy;
class CSettings;

// Checks the newest engine database date of the engines statistics table
// (1.3.6.1.4.1.6047.18.2.8) at most once an hour unless forced, and raises
// alert 340 when it is older than the setting allows. 0 when checked or
// skipped; -1 when the table cannot be read or the newest date lies in the
// future. Null arguments use the process's policy and settings.
int check_db_age_and_alert(bool force, FPolicy* policy = nullptr, CSettings* settings = nullptr);
// Forgets the time of the last check (tests).
void reset_db_age_check();

// Date orders of parse_date_text.
constexpr int kMonthDayYear = 0;
constexpr int kYearMonthDay = 1;
constexpr int kDayMonthYear = 2;
// Three tokens separated by " ,-./"; the month may be a (short) name. 0, or -1.
int parse_date_text(const char* text, int* year, int* month, int* day, int order);
// Local time of 00:00:00 of the day, daylight saving time taken as not in
// effect.
time_t make_date_time(int year, int month, int day);

// The size (low 32 bits) of the file, -1 when there is none.
int32_t get_file_size(const char* path);
// The text after the last "." of the last path component, null without one.
const char* get_file_extension(const char* path);
// A new unique file name "<dir>/<prefix><pid hex><time hex><counter>.<ext>"
// in an existing directory, or empty. An extension with path or wildcard
// characters, or none, becomes "tmp"; no prefix becomes "tmp".
std::string make_work_file_name(const char* directory, const char* prefix, const char* extension);
// Appends a path separator to a non-empty path without one (within `size`
// bytes of the buffer).
void append_backslash(char* path, size_t size);
void append_backslash(std::string& path);

// Case-insensitive wildcard match ("?" one character, "*" any run).
bool match_wildcard(const char* name, const char* pattern);
// Newline-separated masks (at most 255 characters of each are used).
bool match_mask_list(const char* name, const char* masks);
// Blank-separated extensions; "." or "*" also matches a name without one.
bool match_extension_list(const char* fileName, const char* extensions);
// "A B ." -> "*.A\n*.B\n*."; an empty input leaves `out` unchanged.
void make_wildcard_list(const char* extensions, std::string& out);
// Removes white space at both ends, in place; returns the text.
char* trim_string(char* text);
std::string& trim_string(std::string& text);

}  // namespace nvavsd
