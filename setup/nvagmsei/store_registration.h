#pragma once
// The store scanner's registration with the Information Store: the
// virus-scanning values written switched off (the protection service
// switches the scanner on), removed again, and the release of a scanner
// library the store has loaded before its file is replaced.
//
// - Values live in vsapi::kVirusScanKey and its "Settings" sub-key, the
//   product key and the transport anti-virus key (HKLM); the registry's two
//   views are one here, so no view flag is needed.
// - The release polls the store's values kReleasePasses times,
//   kReleasePassMs apart on the platform clock.
// Engine's thread only.
#include <cstdint>

namespace velmoran::setup {

constexpr const char kExchangeKey[] = "SOFTWARE\\Microsoft\\Exchange";
constexpr const char kTransportAvKey[] = "SOFTWARE\\Microsoft\\Exchange\\TransportAVAPI";
constexpr const char kScannerLibrary[] = "nvavsapi.dll";
constexpr const char kDefaultScannerVendor[] = "NORVANE";
constexpr uint32_t kMaxVendorChars = 8192;
constexpr int kReleasePasses = 40;
constexpr uint32_t kReleasePassMs = 2000;
constexpr const char kReleaseCaption[] = "Norvane Velmoran";
constexpr const char kReleaseText[] = "Wait until the Virus Scanning DLL is unloaded...";

// The VirusScan Version value of a product version ("8.10") and build.
uint32_t VirusScanVersion(const char* productVersion, const char* productBuild);
// Writes the values from the set-up state; 1 (also without a store).
int CreateVirusScanRegistryValues();
void DeleteVirusScanRegistryValues();
// Has the store unload the scanner library; `window` shows a progress
// window.
void ReleaseVirusScanningDll(void* window);

}  // namespace velmoran::setup
