#pragma once
// Where the protection service is installed: its registered service name and
// the directory of its ImagePath (the service record in the registry),
// which the quarantine client, the storage and the work-folder cleaner
// compose their folders from. The result is computed once per machine root
// under a lock; any thread may call.
#include <string>

// The protection service's registered service name.
constexpr const char* kProtectionServiceName = "NVAVMSED";

// The directory part (with its separator) of the protection service's
// ImagePath, one leading quote dropped; empty when the record, the value or
// a separator is missing or the value is longer than 320 bytes. Computed
// once per machine root; an empty result is computed again next time.
std::string GetServiceInstallDir();
