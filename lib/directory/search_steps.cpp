#include "lib/directory/search_steps.h"

#include <cstdio>

#include "foundation/text/strings.h"
#include "lib/directory/environment.h"

namespace velmoran::directory::detail {

namespace {

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

}  // namespace

HRESULT ReadConfigurationNamingContext(Flavour flavour, std::string& nc) {
  std::shared_ptr<adsi::IADs> root;
  HRESULT hr = adsi::ADsOpenObject("LDAP://rootDSE", nullptr, nullptr, kBindFlags, root);
  if (FAILED(hr)) {
    if (flavour == Flavour::Partition)
      NVTRACE("", TRACE_ERROR, 0, "Could not bind to 'LDAP://rootDSE', Failed : 0x%08X\n", Hex(hr));
    else
      NVTRACE("", TRACE_ERROR, 0, "ADsOpenObject(LDAP://rootDSE) Failed : 0x%08X\n", Hex(hr));
    return hr;
  }
  exchange::Variant value;
  hr = root->Get("configurationNamingContext", value);
  if (SUCCEEDED(hr) && value.String() == nullptr) hr = adsi::E_ADS_CANT_CONVERT_DATATYPE;
  if (FAILED(hr)) {
    if (flavour == Flavour::Partition)
      NVTRACE("", TRACE_ERROR, 0, "Could not obtain 'configurationNamingContext'\n");
    else
      NVTRACE("", TRACE_ERROR, 0, "Couldn't get 'configurationNamingContext'\n");
    return hr;
  }
  nc = *value.String();
  return S_OK;
}

HRESULT OpenSearch(Flavour flavour, const std::string& path, std::shared_ptr<adsi::IDirectorySearch>& search) {
  HRESULT hr = adsi::ADsOpenObject(path, nullptr, nullptr, kBindFlags, search);
  if (FAILED(hr)) {
    if (flavour == Flavour::Plain)
      NVTRACE("", TRACE_ERROR, 0, "ADsOpenObject(%s) Failed : 0x%08X\n", path.c_str(), Hex(hr));
    else
      NVTRACE("", TRACE_ERROR, 0, "Could not bind to '%s', Failed : 0x%08X\n", path.c_str(), Hex(hr));
    return hr;
  }
  adsi::SearchPreference pref{adsi::ADS_SEARCHPREF_SEARCH_SCOPE, adsi::ADS_SCOPE_SUBTREE, S_OK};
  hr = search->SetSearchPreference(&pref, 1);
  if (FAILED(hr)) {
    if (flavour == Flavour::Plain)
      NVTRACE("", TRACE_ERROR, 0, "SetSearchPreference() Failed : 0x%08X\n", Hex(hr));
    else
      NVTRACE("", TRACE_ERROR, 0, "pDirSrch->SetSearchPreference() Failed : 0x%08X'\n", Hex(hr));
    search.reset();
  }
  return hr;
}

HRESULT OpenConfigurationSearch(Flavour flavour, const char* pathPrefix,
                                std::shared_ptr<adsi::IDirectorySearch>& search) {
  std::string nc;
  HRESULT hr = ReadConfigurationNamingContext(flavour, nc);
  if (FAILED(hr)) return hr;
  return OpenSearch(flavour, pathPrefix + nc, search);
}

HRESULT Execute(Flavour flavour, adsi::IDirectorySearch& search, const std::string& filter,
                const std::vector<std::string>& attributes, adsi::ADS_SEARCH_HANDLE& handle) {
  HRESULT hr = search.ExecuteSearch(filter, attributes, &handle);
  if (FAILED(hr)) {
    if (flavour == Flavour::Plain)
      NVTRACE("", TRACE_ERROR, 0, "pContainerToSearch->ExecuteSearch() Failed : 0x%08X\n", Hex(hr));
    else
      NVTRACE("", TRACE_ERROR, 0, "pDirSrch->ExecuteSearch(%s) Failed : 0x%08X'\n", filter.c_str(), Hex(hr));
  }
  return hr;
}

HRESULT NextRow(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle) {
  HRESULT hr = search.GetNextRow(handle);
  if (hr != S_OK && hr != adsi::S_ADS_NOMORE_ROWS) {
    NVTRACE("", TRACE_ERROR, 0, "GetNextRow() Failed : 0x%08X\n", Hex(hr));
    // Anything but a row or the end is a failure, also a success code.
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

namespace {

const adsi::AdsValue* FirstValue(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle, const char* name,
                                 adsi::SearchColumn& column, adsi::AdsType type) {
  if (search.GetColumn(handle, name, column) != S_OK || column.values.empty()) return nullptr;
  const adsi::AdsValue& v = column.values.front();
  bool text = type == adsi::AdsType::String && v.type == adsi::AdsType::DN;
  return (v.type == type || text) ? &v : nullptr;
}

}  // namespace

bool ColumnString(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle, const char* name, std::string& out) {
  adsi::SearchColumn column;
  const adsi::AdsValue* v = FirstValue(search, handle, name, column, adsi::AdsType::String);
  if (v == nullptr) return false;
  out = v->text;
  return true;
}

bool ColumnInteger(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle, const char* name, int32_t& out) {
  adsi::SearchColumn column;
  const adsi::AdsValue* v = FirstValue(search, handle, name, column, adsi::AdsType::Integer);
  if (v == nullptr || v->integer < INT32_MIN || v->integer > INT32_MAX) return false;
  out = static_cast<int32_t>(v->integer);
  return true;
}

bool ColumnBytes(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle, const char* name,
                 std::vector<uint8_t>& out) {
  adsi::SearchColumn column;
  const adsi::AdsValue* v = FirstValue(search, handle, name, column, adsi::AdsType::OctetString);
  if (v == nullptr) return false;
  out = v->bytes;
  return true;
}

std::string FormatGuid(const std::vector<uint8_t>& b) {
  if (b.size() != 16) return {};
  char text[40];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

const std::vector<std::string> kMdbAttributes = {"distinguishedName", "msExchOwningServer", "objectGUID"};

bool ReadMdbRow(adsi::IDirectorySearch& search, adsi::ADS_SEARCH_HANDLE handle, const char* label, bool privateStore,
                MdbRow& row) {
  if (!ColumnString(search, handle, "distinguishedName", row.dn)) return false;
  NVTRACE("", TRACE_INFO, 6, "%s 'distinguishedName'  : %s\n", label, row.dn.c_str());
  if (!ColumnString(search, handle, "msExchOwningServer", row.owningServer)) return false;
  NVTRACE("", TRACE_INFO, 6, "%s 'msExchOwningServer' : %s\n", label, row.owningServer.c_str());
  std::vector<uint8_t> guidBytes;
  if (!ColumnBytes(search, handle, "objectGUID", guidBytes)) return false;
  row.guid = FormatGuid(guidBytes);
  if (row.guid.empty()) return false;
  NVTRACE("", TRACE_INFO, 6, "%s 'objectGUID'         : %s\n", label, row.guid.c_str());
  if (NvCharCount(row.dn) < 4) return false;
  row.local = IsItHomeMDB(privateStore, row.guid.c_str(), row.owningServer.c_str());
  NVTRACE("", TRACE_INFO, 6, "bHomeServer : %d\n", row.local ? 1 : 0);
  return true;
}

}  // namespace velmoran::directory::detail
