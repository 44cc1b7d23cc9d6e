#pragma once
// Paths of the quarantine client: the quarantine working directory (below
// the protection service's installation directory, service_install.h), and
// the work file that a replayed request names, confined to that directory.
// Outside names are split on both '/' and '\'; Windows-form paths map below
// the machine root.
#include <string>

#include "lib/service/common/service_install.h"

// `dir` and `name` with one '/' between them.
std::string JoinPath(const std::string& dir, const std::string& name);
// 0 missing, 1 regular file, 2 directory, -1 anything else (links followed).
int GetPathType(const std::string& path);

// The working directory in the form the settings use: the configured value
// (a leading ".\" or "./" standing for the service directory), or the
// service directory's "temp" when nothing is configured; empty when neither
// can be formed.
std::string ComposeWorkingDirectory(const std::string& configured, const std::string& serviceDir);

// The work file of a replayed request (attachment or mail): the stored path
// when its folder resolves to the working directory or a folder inside it,
// else the file of the same name directly in the working directory. Only a
// regular file that is not itself a link (opened with O_NOFOLLOW) and is
// owned by the account this process runs as is taken: the manager copies
// it with its own rights. `found` holds the path with its folder resolved.
// False when there is no such file (or the stored path has no directory
// part).
bool FindAttachmentBodyFile(const std::string& storagePath, const std::string& workingDir, std::string& found);
