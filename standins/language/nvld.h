#pragma once
// The localisation library stand-in: language handles over per-module,
// per-language text catalogues, and the resources of a language module.
//
// A catalogue is named by a product OID subtree (nvld::kMailProductCatalogue)
// or by a module name ("VLTSETUP") and a language code ("eng"). Registering a
// handle loads the module for that pair:
//   1. the built-in English texts compiled into this library (language
//      "eng" only), then
//   2. the catalogue file <root>/install/lang/<name>.<lang>.txt (name and
//      language lower-cased), whose entries replace built-in ones.
// Registration fails when neither exists. The file format is described in
// catalogue.h.
//
// Texts are UTF-8. Lengths and buffer sizes count bytes (char units).
// Every call returns 0 on success and an NVLD_E_* status otherwise.
//
// The library is linked into the deliverables (standins_language) and is
// also built as libnvlapi64.so with the NVLD_* calls exported by their C
// names, for the late binding of foundation/modules.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

using NVLD_HANDLE = uint32_t;  // 0 means no handle

namespace nvld {
class LanguageModule;
struct Resource;
}  // namespace nvld
using NVLD_MODULE = const nvld::LanguageModule*;

constexpr int32_t NVLD_OK = 0;
constexpr int32_t NVLD_E_INVALID_PARAMETER = 1;
constexpr int32_t NVLD_E_LANGUAGE_NOT_FOUND = 2;  // no catalogue for the name and language
constexpr int32_t NVLD_E_INVALID_HANDLE = 3;
constexpr int32_t NVLD_E_STRING_NOT_FOUND = 4;

extern "C" {

// Makes the library ready; always succeeds.
int32_t NVLD_DelayLoadInitialize();

// Registers a handle for a product OID subtree / a module name and a language.
int32_t NVLD_RegisterLanguageHandle(const char* productOid, const char* language, NVLD_HANDLE* handle);
int32_t NVLD_RegisterLanguageHandleByName(const char* moduleName, const char* language, NVLD_HANDLE* handle);
int32_t NVLD_UnregisterLanguageHandle(NVLD_HANDLE handle);
// Loads a language library file (a catalogue in the format of catalogue.h)
// by its path, as a set-up loads the library it ships beside its
// uninstaller: NVLD_E_LANGUAGE_NOT_FOUND when the file cannot be read or is
// not a regular file.
int32_t NVLD_LoadLanguageFile(const char* path, NVLD_HANDLE* handle);

// Length in bytes of text `id`, without the terminating NUL.
int32_t NVLD_GetStringResourceLength(NVLD_HANDLE handle, uint32_t id, uint32_t* length);
// Copies text `id` with a terminating NUL into `buffer` of `size` bytes; a
// text that does not fit is cut at a character boundary.
int32_t NVLD_GetStringResource(NVLD_HANDLE handle, uint32_t id, char* buffer, uint32_t size);
// The language module behind a handle (null for an unknown handle). It stays
// valid until the handle is unregistered.
NVLD_MODULE NVLD_GetModuleHandle(NVLD_HANDLE handle);

}  // extern "C"

namespace nvld {

// The catalogues with built-in English texts, named by their products' OID
// subtrees: the mail-server product's area and the scan server's area. The
// product's policy catalogues name these areas by these constants.
inline constexpr char kMailProductCatalogue[] = "1.3.6.1.4.1.6047.20";
inline constexpr char kScanServerCatalogue[] = "1.3.6.1.4.1.6047.18";

// The folder that holds catalogue files: <root>/install/lang.
std::filesystem::path CatalogueDir();

// Resources of a language module. A module holds one RT_RCDATA resource
// named by its catalogue name when its catalogue has OID names: pairs of
// NUL-terminated texts (relative OID, display name) back to back.
constexpr uint32_t RT_RCDATA = 10;

// Resource errors, as the system reports them.
constexpr uint32_t ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;

// The four steps of reaching a resource; each failure sets the thread's
// last error (GetLastError).
const Resource* FindResource(NVLD_MODULE module, const char* name, uint32_t type);
const Resource* LoadResource(NVLD_MODULE module, const Resource* found);
const void* LockResource(const Resource* loaded);
uint32_t SizeofResource(NVLD_MODULE module, const Resource* found);
uint32_t GetLastError();

}  // namespace nvld
