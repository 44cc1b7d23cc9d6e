#pragma once
// The locator that late binding asks for the outside libraries (the agent
// client and the policy library): the program's own directory first, then
// the path kept for the library in the registry value named like the
// library under HKEY_LOCAL_MACHINE "Software\Quillet\Norvane\delay loading".
// Only absolute paths are loaded: a library name with a separator, or a
// registry path that is not absolute, is never used. The registry's 32- and
// 64-bit views are one tree here, so the view flag changes nothing.
#include <cstdint>
#include <string>

#include "platform/modules/module.h"

namespace vlt {

constexpr const char* kDelayLoadingKey = "Software\\Quillet\\Norvane\\delay loading";
constexpr size_t kMaxDelayLoadPathChars = 260;

// The library loaded from beside the program or from its registry path;
// null when neither works.
plat::mod::HMODULE LoadDelayLoadedLibrary(const char* libraryName, uint32_t registryView);
// The registry path of a library; empty when there is none (or it is longer
// than kMaxDelayLoadPathChars characters).
std::string GetDelayLoadPath(const char* libraryName, uint32_t registryView);
// Makes the delay-load support load every library through the locator.
void InstallDelayLoadLocator();

}  // namespace vlt
