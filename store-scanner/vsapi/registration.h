#pragma once
// The Information Store's VirusScan values as the store scanner writes and
// reads them: registration (DllRegisterServer, DllUnregisterServer), the
// version value the store gets from VirusScanInit2 and the version bump of
// PXS_Context_Changed, with the registry helpers they share.
//
// Keys: vsapi::kVirusScanKey, the product key (kProductKey) and the
// transport's anti-virus key (kTransportAvKey), all in HKLM of the registry
// stand-in. Values keep an administrator's REG_DWORD; a value of another
// type or size is replaced by its default. Thread-safe (the registry
// serialises its writers); results are Win32 error codes.
#include <cstdint>
#include <string>

#include "platform/registry/registry.h"
#include "platform/types.h"

namespace velmoran::storescan {

constexpr const char kProductKey[] = "SOFTWARE\\Quillet\\Norvane\\Velmoran";
constexpr const char kTransportAvKey[] = "SOFTWARE\\Microsoft\\Exchange\\TransportAVAPI";

// The version value: major 9, minor 0, build 121, counter 0; two values are
// of one generation when their bits under kGenerationMask are equal.
constexpr uint32_t kBaseVersion = 0x480F2000u;
constexpr uint32_t kGenerationMask = 0xFFF00000u;
constexpr const char kDefaultVendor[] = "NORVANE";
constexpr size_t kVendorMaxChars = 15;

// The VirusScan defaults registration writes when a value is absent, in
// writing order.
struct RegistryDefault {
  const char* name;
  DWORD value;
};
inline constexpr RegistryDefault kVirusScanDefaults[] = {
    {"ScanRTF", 1},
    {"ScanPlainText", 1},
    {"ProactiveScanning", 1},
    {"BackgroundScanning", 0},
    {"OnAccessScanningRollingLowerAgeLimit", 3600},
    {"ScanTimeout", 180},
    {"BackgroundScanningLowerAgeLimit", 0},
    {"BackgroundScanningAttachmentMessagesOnly", 0},
    {"BackgroundScanningOnlyUnscanned", 0},
    {"EnableScanDeletion", 0},
};

// "%u.%u.%u cnt=%u" of a version value.
std::string VersionText(uint32_t version);
// The base, with a stored value of the same generation or'ed in.
uint32_t VersionFromStored(bool haveStored, uint32_t stored);

// Writes a DWORD; traces it.
bool SetRegNumericValue(const plat::reg::Key& key, const char* name, DWORD value);
// A DWORD of exactly that type and size.
bool ReadRegNumericValue(const plat::reg::Key& key, const char* name, DWORD& value);

// Registration with the library's own path; 0 also when the store service
// is not installed (nothing written).
uint32_t RegisterServer(const std::string& libraryPath);
// Switches the library off (Enabled 0, ReloadNow 1) when the key exists.
uint32_t UnregisterServer();
// The version and vendor VirusScanInit2 hands the store.
void ReadVersionAndVendor(uint32_t& version, std::string& vendor);
// Raises the stored version after a scan-context change and signals
// ReloadNow; 0 or the Win32 error of a key that could not be opened.
uint32_t ContextChanged();

}  // namespace velmoran::storescan
