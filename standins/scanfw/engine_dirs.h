#pragma once
// Where an engine module keeps its databases: a directory of its own below
// the program directory that holds the module, named by its engine id —
// "<program dir>/databases/<engine id>/" — apart from the program files. The
// build puts the shipped databases there; updates and administrators add to
// them. Engine modules and the server both use this one definition.
#include <cstdint>
#include <string>

namespace scanfw {

inline constexpr const char* kDatabasesSubdir = "databases/";

// The database directory, with a trailing '/', of engine `engineId` whose
// module lies in `programDir`.
inline std::string DatabaseDirectory(std::string programDir, uint32_t engineId) {
  if (!programDir.empty() && programDir.back() != '/') programDir += '/';
  return programDir + kDatabasesSubdir + std::to_string(engineId) + "/";
}

}  // namespace scanfw
