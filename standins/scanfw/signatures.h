#pragma once
// The databases the project ships for its engine modules, written at build or
// test time into each engine's database directory (engine_dirs.h):
//   - engine 10010 (libclamav): hashes of the standard anti-virus test file
//     and of the harmless test binary of Debian's clamav-testfiles;
//   - engine 70001 (libyara): rules for the standard anti-virus test file and
//     for a few harmless test patterns.
// The test file itself is assembled in memory and never stored; the patterns
// are put together the same way, so no source file matches the rules.
#include <cstddef>
#include <string>

namespace scanfw {

inline constexpr unsigned kClamavEngineId = 10010;
inline constexpr unsigned kYaraEngineId = 70001;

// File names of the shipped databases inside their database directories.
inline constexpr const char* kTestDatabaseName = "velmoran-test.hdb";
inline constexpr const char* kTestRulesName = "velmoran-test.yar";
// Detection names.
inline constexpr const char* kTestFileDetection = "Velmoran-Test-File";
inline constexpr const char* kTestBinaryDetection = "Velmoran-Test-Binary";
inline constexpr const char* kTextPatternDetection = "Velmoran-Test-Pattern.Text";
inline constexpr const char* kHexPatternDetection = "Velmoran-Test-Pattern.Hex";
inline constexpr const char* kGreywarePatternDetection = "PUA.Velmoran-Test-Pattern.Greyware";
// Where Debian's clamav-testfiles puts its test binary.
inline constexpr const char* kClamTestBinary = "/usr/share/clamav-testfiles/clam.exe";

// The standard anti-virus test file (68 bytes), put together from pieces.
std::string StandardTestFile();
// Harmless patterns the shipped rules detect: a text marker (found in any
// case, in ASCII or UTF-16), a byte pattern with `gap` (2 to 8) free bytes in
// its middle, and a marker the rules call greyware.
std::string TextTestPattern();
std::string HexTestPattern(size_t gap);
std::string GreywareTestPattern();

// One line of an MD5 hash database: "<md5>:<size>:<name>".
std::string HashSignature(const std::string& content, const std::string& name);
// The shipped rule source.
std::string TestRules();

// Writes the libclamav database file into `dir` itself: the test file's line
// always, the test binary's line when `testBinary` can be read (empty: left
// out). False with a reason when the file cannot be written.
bool WriteTestDatabaseFile(const std::string& dir, const std::string& testBinary, std::string* error);
// Installs the libclamav database into the database directory of engine
// 10010 below `programDir` (made when missing).
bool WriteTestDatabase(const std::string& programDir, const std::string& testBinary, std::string* error);
// Writes the rule file into `dir` itself, or installs it into the database
// directory of engine 70001 below `programDir`.
bool WriteTestRulesFile(const std::string& dir, std::string* error);
bool WriteTestRules(const std::string& programDir, std::string* error);

}  // namespace scanfw
