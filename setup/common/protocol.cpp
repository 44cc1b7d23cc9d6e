#include "setup/common/protocol.h"

#include <cstdlib>
#include <cstring>

#include "foundation/text/lang.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "standins/dialogs/dialogs.h"

namespace velmoran::setup {

namespace {

char g_szLastError[kLastErrorChars] = {};
const PluginString* g_strings = nullptr;
size_t g_stringCount = 0;

void StoreLastError(std::string_view text) {
  size_t n = std::min(text.size(), kLastErrorChars - 1);
  memcpy(g_szLastError, text.data(), n);
  g_szLastError[n] = '\0';
}

std::string LanguageString(uint32_t id, uint32_t languageModule) {
  std::vector<char> buffer(kLangStringChars + 1, '\0');
  if (languageModule != 0) {
    if (NVLD_GetStringResource(languageModule, id, buffer.data(), static_cast<uint32_t>(buffer.size())) == 0)
      return buffer.data();
  } else if (NvLangGetString(id, buffer.data(), static_cast<int>(buffer.size()))) {
    return buffer.data();
  }
  return std::string();
}

}  // namespace

void SetPluginStrings(const PluginString* table, size_t count) {
  g_strings = table;
  g_stringCount = count;
}

const char* PluginStringText(uint32_t id) {
  for (size_t i = 0; i < g_stringCount; ++i)
    if (g_strings[i].id == id) return g_strings[i].text;
  return nullptr;
}

void SetLastErrorText(char* text, Allocation how) {
  if (text == nullptr) {
    StoreLastError(kUnknownError);
    return;
  }
  StoreLastError(text);
  if (how == Allocation::Malloc)
    std::free(text);
  else
    delete[] text;
}

void LoadErrorString(uint32_t id) {
  const char* t = PluginStringText(id);
  StoreLastError(t != nullptr ? t : "");
}

std::string FormatInserts(std::string_view text, int argc, const char* const* args) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char n = text[i + 1];
    if (n == '%') {
      out += '%';
      ++i;
    } else if (n == 'n') {
      out += '\n';
      ++i;
    } else if (n >= '1' && n <= '9') {
      int number = n - '0';
      ++i;
      if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') number = number * 10 + (text[++i] - '0');
      if (i + 1 < text.size() && text[i + 1] == '!') {
        size_t close = text.find('!', i + 2);
        if (close != std::string_view::npos) i = close;
      }
      if (number <= argc && args != nullptr && args[number - 1] != nullptr) out += args[number - 1];
    } else {
      out += c;
    }
  }
  return out;
}

bool report_event(uint32_t id, char** out, int argc, const char* const* args) {
  if (out == nullptr) return false;
  *out = nullptr;
  std::string text = LanguageString(id, 0);
  if (text.empty()) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Couldn't allocate memory for format string\n");
    return false;
  }
  std::string formatted = FormatInserts(text, argc, args);
  *out = static_cast<char*>(std::malloc(formatted.size() + 1));
  if (*out == nullptr) return false;
  memcpy(*out, formatted.c_str(), formatted.size() + 1);
  return true;
}

void PluginError(void*, uint32_t id, const char* caption) {
  LoadErrorString(id);
  NVTRACE(kTraceModule, TRACE_ERROR, 1, "%s return message %s\n", caption != nullptr ? caption : "", g_szLastError);
}

int report_msg_box(uint32_t id, uint32_t languageModule, const char* caption, void*, unsigned style, int argc,
                   const char* const* args) {
  std::string text = LanguageString(id, languageModule);
  if (text.empty()) {
    const char* own = PluginStringText(id);
    text = own != nullptr ? own : "";
  }
  std::string formatted = FormatInserts(text, argc, args);
  StoreLastError(formatted);
  return dlg::MessageBoxStyled(caption != nullptr ? caption : "", formatted, style);
}

const char* LastErrorText() { return g_szLastError; }

void CopyLastError(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return;
  size_t n = std::min(strnlen(g_szLastError, kLastErrorChars), static_cast<size_t>(size) - 1);
  memcpy(buffer, g_szLastError, n);
  buffer[n] = '\0';
}

SetupContract ReadSetupContract(const std::string& setupIni, const std::string& section) {
  namespace ini = plat::ini;
  SetupContract c;
  ini::Profile setup;
  ini::ReadProfile(setupIni, setup);
  auto get = [](const ini::Profile& p, std::string_view s, std::string_view k, const std::string& def) {
    const std::string* v = p.Value(s, k);
    return v != nullptr ? *v : def;
  };
  auto getInt = [&](const ini::Profile& p, std::string_view s, std::string_view k, int32_t def) {
    const std::string* v = p.Value(s, k);
    return v != nullptr ? static_cast<int32_t>(std::strtol(v->c_str(), nullptr, 10)) : def;
  };
  auto require = [&](const std::string& value, const char* key) {
    if (value.empty() && c.missing.empty()) c.missing = key;
  };
  c.installMode = getInt(setup, section, "InstallMode", 1);
  if (c.installMode == 0) return c;
  c.productInformationIni = get(setup, kCommonSection, "ProductInformationIni", "");
  require(c.productInformationIni, "ProductInformationIni");
  c.setupMediaPath = get(setup, kCommonSection, "SetupMediaPath", "");
  require(c.setupMediaPath, "SetupMediaPath");
  c.setupLanguage = get(setup, kCommonSection, "SetupLanguage", "eng");
  if (c.setupLanguage.empty()) c.setupLanguage = "eng";
  c.setupMode = getInt(setup, kCommonSection, "SetupMode", 1);
  c.destinationPath = get(setup, kCommonSection, "DestinationPath", "");
  require(c.destinationPath, "DestinationPath");
  c.productSectionName = get(setup, section, "ProductSectionName", "");
  require(c.productSectionName, "ProductSectionName");
  c.debug = getInt(setup, section, "Debug", 0);
  c.rebootNeeded = getInt(setup, section, "RebootNeeded", 1);
  ini::Profile product;
  if (!c.productInformationIni.empty()) ini::ReadProfile(plat::MapPath(c.productInformationIni).string(), product);
  const std::string& ps = c.productSectionName;
  c.plugInDll = get(product, ps, "PlugInDLL", "");
  require(c.plugInDll, "PlugInDLL");
  c.unInstDll = get(product, ps, "UnInstDll", "");
  require(c.unInstDll, "UnInstDll");
  c.productRegKey = get(product, ps, "ProductRegKey", "");
  require(c.productRegKey, "ProductRegKey");
  c.productVersion = get(product, ps, "ProductVersion", "");
  require(c.productVersion, "ProductVersion");
  c.rollbackFileName = get(product, ps, "RollbackFileName", "");
  require(c.rollbackFileName, "RollbackFileName");
  c.targetDirectory = get(product, ps, "TargetDirectory", "");
  require(c.targetDirectory, "TargetDirectory");
  c.suiteName = get(product, "General", "SuiteName", c.plugInDll);
  c.useLS = c.plugInDll.empty() ? 0 : getInt(setup, c.plugInDll, "UseLS", 0);
  return c;
}

}  // namespace velmoran::setup
