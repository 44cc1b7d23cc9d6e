#pragma once
// Shared by the sources of the engine file tables (engine_files.h), not for
// other users.
#include <cstdint>
#include <string>

namespace nvavsd {

class IScanDataSource;

namespace engine_files_detail {

// Parses the decimal number of a pseudo name; false for none, 0, or one that
// does not fit 32 bits.
bool ParseId(const char* p, const char** end, uint32_t* id);
// The source registered under an in-memory pseudo name (and its client's
// name), null when none is.
IScanDataSource* RegisteredSource(const char* pseudo, std::string* clientName);

}  // namespace engine_files_detail
}  // namespace nvavsd
