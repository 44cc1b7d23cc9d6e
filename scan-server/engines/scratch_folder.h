#pragma once
// The folder the engine modules keep their scratch files in: one folder
// below the server's work directory, made by the server for itself alone.
// Objects of other accounts are unpacked there, so the folder must not be
// one another account made, can read, or can swap for its own: it is taken
// only as a real folder (no link) owned by the server's account with mode
// 0700, in a parent that no other account can rename entries of.
#include <cstddef>
#include <string>

namespace nvavsd {

// The folder's name below the work directory.
constexpr const char* kEngineScratchFolderName = "engine-scratch";

// Makes the scratch folder below `workDirectory` (mode 0700) or takes the
// one there again when it passes the checks above; its path with a trailing
// '/', or empty (traced) when the work directory is empty or the folder
// cannot be made or fails a check.
std::string PrepareEngineScratchFolder(const std::string& workDirectory);

// At the server's start, before any scan: prepares the folder as above and
// removes whatever a run that was killed left in it (the engines' per-scan
// folders and the files unpacked into them). The number of entries removed.
size_t RemoveEngineScratchLeftovers(const std::string& workDirectory);

}  // namespace nvavsd
