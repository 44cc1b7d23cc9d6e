#pragma once
// The signature database the project ships for the libclamav engine module:
// hashes of the standard anti-virus test file and of the harmless test binary
// of Debian's clamav-testfiles. Written at build or test time; the test file
// itself is assembled in memory and never stored.
#include <string>

namespace scanfw {

// File name of the shipped database inside a database directory.
inline constexpr const char* kTestDatabaseName = "velmoran-test.hdb";
// Detection names of its two signatures.
inline constexpr const char* kTestFileDetection = "Velmoran-Test-File";
inline constexpr const char* kTestBinaryDetection = "Velmoran-Test-Binary";
// Where Debian's clamav-testfiles puts its test binary.
inline constexpr const char* kClamTestBinary = "/usr/share/clamav-testfiles/clam.exe";

// The standard anti-virus test file (68 bytes), put together from pieces.
std::string StandardTestFile();

// One line of an MD5 hash database: "<md5>:<size>:<name>".
std::string HashSignature(const std::string& content, const std::string& name);

// Writes the shipped database into `dir`: the test file's line always, the
// test binary's line when `testBinary` can be read (empty: left out). False
// with a reason when the file cannot be written.
bool WriteTestDatabase(const std::string& dir, const std::string& testBinary, std::string* error);

}  // namespace scanfw
