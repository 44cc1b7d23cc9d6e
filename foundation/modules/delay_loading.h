#pragma once
// Late binding of the outside libraries (the management-agent client, the
// policy library and the localisation library). They are not on the loader's
// search path: each import is resolved at its first call, and the
// notification hook loads the library from the product's directory or from
// the common directory of the maker's shared components.
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/modules/delay_load.h"

// File names of the outside libraries.
inline constexpr const char* kNvmaLibrary = "libnvma_64.so";        // agent client
inline constexpr const char* kNvpmapiLibrary = "libnvpmapi_64.so";  // policy library
inline constexpr const char* kNvlapiLibrary = "libnvlapi64.so";     // localisation library
// The 32-bit builds' policy library, freed at clean-up as well.
inline constexpr const char* kNvpmapi32Library = "libnvpmapi.so";

namespace nvdl {
// The libraries; further imports of each are declared next to the ones below.
extern plat::mod::DelayLoadLibrary g_nvpmapi;
extern plat::mod::DelayLoadLibrary g_nvlapi;
extern plat::mod::DelayLoadLibrary g_nvma;
// The first calls that force each library in.
extern plat::mod::DelayImport<int32_t()> ZbpInitLibrary;
extern plat::mod::DelayImport<int32_t()> NVLD_DelayLoadInitialize;
extern plat::mod::DelayImport<int32_t()> NVMADelayLoadInitialize;
}  // namespace nvdl

// Installs the hooks and forces the three libraries in; false when a
// directory is unknown or a library cannot be bound.
bool InitializeDelayLoading();
// Unloads what was loaded late, frees the policy library while it is loaded,
// and clears the hooks.
void CleanupDelayLoading();
// Probes the policy, localisation and agent libraries in this order and stops
// at the first failure.
bool load_common_libraries();

// The hooks installed by InitializeDelayLoading.
void* DelayLoadNotificationHook(unsigned event, plat::mod::DelayLoadInfo& info);
void* DelayLoadFailureHook(unsigned event, plat::mod::DelayLoadInfo& info);

// Failure record of NvProbeDelayLoad.
struct NvDelayLoadFailure {
  int32_t result = 0;
  std::string library;
  std::string function;
};

int NvProbeDelayLoadCall(void (*invoke)(void*), void* context, NvDelayLoadFailure* failure);

// Calls `call` (a late-bound import or anything callable without arguments)
// and ignores its result: 0 when it returned, 1 when anything was thrown,
// including a failure to bind. The record, when given, receives the result
// and empty names.
template <typename F>
int NvProbeDelayLoad(F&& call, NvDelayLoadFailure* failure = nullptr) {
  using Fn = std::remove_reference_t<F>;
  return NvProbeDelayLoadCall([](void* c) { (*static_cast<Fn*>(c))(); },
                              const_cast<void*>(static_cast<const void*>(&call)), failure);
}

// The directory of the protection service's executable as its service
// record names it, with its trailing separator; empty when unknown.
std::string NvGetProjectPath();
// The common directory of the maker's shared components ("Common/" below the
// installation root); empty when unknown.
std::string NvGetAgentCommonPath();

// Forgets the cached directories (tests switch machine roots).
void NvModulesResetForTests();
