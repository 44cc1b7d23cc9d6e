#include "standins/language/nvld.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/paths.h"
#include "standins/language/catalogue.h"

namespace nvld {

struct Resource {
  std::string name;
  std::string data;
};

class LanguageModule {
 public:
  std::string name;
  std::string language;
  Catalogue catalogue;
  Resource rcdata;  // OID names, empty when the catalogue has none
};

namespace {

std::mutex g_lock;
std::map<NVLD_HANDLE, std::unique_ptr<LanguageModule>> g_handles;
NVLD_HANDLE g_nextHandle = 1;
thread_local uint32_t t_lastError = 0;

constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxLanguageBytes = 16;

// Names become file names: letters, digits, '.', '-' and '_' only, not
// starting with a dot.
bool SafeToken(const char* s, size_t maxLen, bool allowDot) {
  if (s == nullptr || *s == '\0' || *s == '.') return false;
  size_t n = 0;
  for (; s[n] != '\0'; ++n) {
    if (n >= maxLen) return false;
    char c = s[n];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              (allowDot && c == '.');
    if (!ok) return false;
  }
  return true;
}

std::string Lower(const char* s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int32_t Register(const char* name, const char* language, NVLD_HANDLE* handle) {
  if (handle == nullptr) return NVLD_E_INVALID_PARAMETER;
  *handle = 0;
  if (!SafeToken(name, kMaxNameBytes, true) || !SafeToken(language, kMaxLanguageBytes, false)) {
    return NVLD_E_INVALID_PARAMETER;
  }
  auto module = std::make_unique<LanguageModule>();
  module->name = Lower(name);
  module->language = Lower(language);

  Catalogue& cat = module->catalogue;
  auto path = CatalogueDir() / (module->name + "." + module->language + ".txt");
  bool fromFile = LoadCatalogueFile(path.string(), cat);
  const Catalogue* builtin = BuiltinCatalogue(module->name, module->language);
  if (!fromFile && builtin == nullptr) return NVLD_E_LANGUAGE_NOT_FOUND;
  if (builtin != nullptr) {
    for (const auto& [id, text] : builtin->strings) cat.strings.emplace(id, text);  // file entries win
    cat.oidNames.insert(cat.oidNames.end(), builtin->oidNames.begin(), builtin->oidNames.end());
  }
  module->rcdata.name = module->name;
  for (const auto& [oid, display] : cat.oidNames) {
    module->rcdata.data.append(oid).push_back('\0');
    module->rcdata.data.append(display).push_back('\0');
  }

  std::lock_guard<std::mutex> guard(g_lock);
  NVLD_HANDLE h = g_nextHandle++;
  if (g_nextHandle == 0) g_nextHandle = 1;
  g_handles.emplace(h, std::move(module));
  *handle = h;
  return NVLD_OK;
}

const std::string* FindText(NVLD_HANDLE handle, uint32_t id, int32_t& status) {
  auto it = g_handles.find(handle);
  if (it == g_handles.end()) {
    status = NVLD_E_INVALID_HANDLE;
    return nullptr;
  }
  auto text = it->second->catalogue.strings.find(id);
  if (text == it->second->catalogue.strings.end()) {
    status = NVLD_E_STRING_NOT_FOUND;
    return nullptr;
  }
  status = NVLD_OK;
  return &text->second;
}

}  // namespace

std::filesystem::path CatalogueDir() { return plat::MachineRoot() / "install" / "lang"; }

const Resource* FindResource(NVLD_MODULE module, const char* name, uint32_t type) {
  if (module == nullptr || name == nullptr) {
    t_lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (type != RT_RCDATA) {
    t_lastError = ERROR_RESOURCE_TYPE_NOT_FOUND;
    return nullptr;
  }
  if (module->rcdata.data.empty() || module->rcdata.name != Lower(name)) {
    t_lastError = ERROR_RESOURCE_NAME_NOT_FOUND;
    return nullptr;
  }
  return &module->rcdata;
}

const Resource* LoadResource(NVLD_MODULE module, const Resource* found) {
  if (module == nullptr || found == nullptr) {
    t_lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return found;
}

const void* LockResource(const Resource* loaded) {
  if (loaded == nullptr) {
    t_lastError = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return loaded->data.data();
}

uint32_t SizeofResource(NVLD_MODULE module, const Resource* found) {
  if (module == nullptr || found == nullptr) {
    t_lastError = ERROR_RESOURCE_DATA_NOT_FOUND;
    return 0;
  }
  return static_cast<uint32_t>(found->data.size());
}

uint32_t GetLastError() { return t_lastError; }

}  // namespace nvld

int32_t NVLD_DelayLoadInitialize() { return NVLD_OK; }

int32_t NVLD_RegisterLanguageHandle(const char* productOid, const char* language, NVLD_HANDLE* handle) {
  return nvld::Register(productOid, language, handle);
}

int32_t NVLD_RegisterLanguageHandleByName(const char* moduleName, const char* language, NVLD_HANDLE* handle) {
  return nvld::Register(moduleName, language, handle);
}

int32_t NVLD_LoadLanguageFile(const char* path, NVLD_HANDLE* handle) {
  if (path == nullptr || handle == nullptr) return NVLD_E_INVALID_PARAMETER;
  *handle = 0;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return NVLD_E_LANGUAGE_NOT_FOUND;
  auto module = std::make_unique<nvld::LanguageModule>();
  module->name = std::filesystem::path(path).stem().string();
  if (!nvld::LoadCatalogueFile(path, module->catalogue)) return NVLD_E_LANGUAGE_NOT_FOUND;
  module->rcdata.name = module->name;
  std::lock_guard<std::mutex> guard(nvld::g_lock);
  NVLD_HANDLE h = nvld::g_nextHandle++;
  if (nvld::g_nextHandle == 0) nvld::g_nextHandle = 1;
  nvld::g_handles.emplace(h, std::move(module));
  *handle = h;
  return NVLD_OK;
}

int32_t NVLD_UnregisterLanguageHandle(NVLD_HANDLE handle) {
  std::lock_guard<std::mutex> guard(nvld::g_lock);
  return nvld::g_handles.erase(handle) == 1 ? NVLD_OK : NVLD_E_INVALID_HANDLE;
}

int32_t NVLD_GetStringResourceLength(NVLD_HANDLE handle, uint32_t id, uint32_t* length) {
  if (length == nullptr) return NVLD_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(nvld::g_lock);
  int32_t status = NVLD_OK;
  const std::string* text = nvld::FindText(handle, id, status);
  *length = text != nullptr ? static_cast<uint32_t>(text->size()) : 0;
  return status;
}

int32_t NVLD_GetStringResource(NVLD_HANDLE handle, uint32_t id, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return NVLD_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(nvld::g_lock);
  int32_t status = NVLD_OK;
  const std::string* text = nvld::FindText(handle, id, status);
  if (text == nullptr) {
    buffer[0] = '\0';
    return status;
  }
  size_t n = text->size() < size ? text->size() : size - 1;
  while (n > 0 && n < text->size() && (static_cast<unsigned char>((*text)[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buffer, text->data(), n);
  buffer[n] = '\0';
  return NVLD_OK;
}

NVLD_MODULE NVLD_GetModuleHandle(NVLD_HANDLE handle) {
  std::lock_guard<std::mutex> guard(nvld::g_lock);
  auto it = nvld::g_handles.find(handle);
  return it == nvld::g_handles.end() ? nullptr : it->second.get();
}
