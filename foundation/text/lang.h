#pragma once
// Localised strings and the display names of policy OIDs, from the language
// module registered for the process (one handle per process).
#include <cstdint>

#include "standins/language/nvld.h"

// The language used when none is set (policy or caller).
constexpr const char* kDefaultLanguage = "eng";

// Makes the localisation library ready; false when it cannot be loaded.
bool initLangSupport();
// Unregisters the language handle, if any.
void termLangSupport();
// Registers the language (kDefaultLanguage when null or empty) for a product
// OID subtree
// and remembers the subtree for NvOidToName.
bool setUserLanguage(const char* productOid, const char* language);
// Registers the language (kDefaultLanguage when null or empty) for a module
// name.
bool setUserLanguageByName(const char* moduleName, const char* language);

// Length in bytes of text `id`; 0 without a handle or on failure.
uint32_t NvLangGetStringLength(uint32_t id);
// Copies text `id` into `buffer` of `size` bytes.
bool NvLangGetString(uint32_t id, char* buffer, int size);
// The registered language module, null without a handle.
NVLD_MODULE NvLangGetModuleHandle();

// Loads the OID-names table of the remembered product subtree from the
// language module.
bool loadOIDNamesTable();
// Display name of a dotted OID inside the remembered product subtree, null
// when there is none. The text lives as long as the language handle.
const char* NvOidToName(const char* oid);
