#include "lib/directory/store_folders.h"

#include <stdexcept>

#include "lib/directory/environment.h"
#include "lib/directory/mail_users.h"
#include "lib/directory/search_steps.h"

namespace velmoran::directory {

namespace ado = exchange::ado;
namespace store = exchange::store;

namespace {

constexpr const char kSubfolderQueryStart[] = "select \"DAV:contentclass\", \"DAV:displayname\", \"DAV:href\" from \"";
constexpr const char kSubfolderQueryEnd[] = "\" where \"DAV:isfolder\" = True";

unsigned StoreFoldersHex(HRESULT hr) { return static_cast<unsigned>(hr); }

bool IsOnOtherServer(HRESULT hr) {
  return hr == store::STORE_E_PUBLIC_FOLDER_REMOTE || hr == store::STORE_E_MAILBOX_REMOTE;
}

HRESULT WalkLevel(const char* displayName, const char* url, ado::Connection* connection, FolderCallback callback,
                  DWORD flags, void* context, size_t depth) {
  if (url == nullptr) return E_INVALIDARG;
  NVTRACE("", TRACE_INFO, 6, "FolderUrl : %s\n", url);
  ado::Recordset set;
  set.put_CursorLocation(ado::adUseClient);
  HRESULT opened = set.Open(std::string(kSubfolderQueryStart) + url + kSubfolderQueryEnd, connection,
                            ado::adOptionUnspecified, ado::adOptionUnspecified, ado::adOptionUnspecified);
  bool remote = IsOnOtherServer(opened);
  bool reportable = SUCCEEDED(opened) || (remote && (flags & kEnumForeignFolders) != 0);
  HRESULT result = opened;
  if (displayName != nullptr && reportable) {
    result = callback(displayName, url, connection, context);
    if (result == kWalkStop) return kWalkStop;
  }
  if (FAILED(result)) {
    if (remote) {
      NVTRACE("", TRACE_INFO, 6, "Public folder should be located on another server.\n");
      result = S_OK;
    } else {
      NVTRACE("", TRACE_ERROR, 0, "pSet->raw_Open() Failed 0x%08X\n", StoreFoldersHex(result));
    }
    return result;
  }
  exchange::Variant rows;
  result = set.GetRows(ado::adGetRowsRest, rows);
  if (FAILED(result)) {
    if (result != ado::ADO_E_NO_CURRENT_RECORD)
      NVTRACE("", TRACE_ERROR, 0, "pSet->raw_GetRows() Failed 0x%08X\n", StoreFoldersHex(result));
    return result;
  }
  const exchange::SafeArray* array = rows.Array();
  if (array == nullptr || array->Dims() != 2) {
    NVTRACE("", TRACE_ERROR, 0, "(SafeArrayGetDim(varSet.parray) != 2)\n");
    return E_INVALIDARG;
  }
  LONG first = 0, last = -1;
  array->GetLBound(2, first);
  array->GetUBound(2, last);
  if (depth >= store::kMaxFolderDepth) {
    NVTRACE("", TRACE_ERROR, 0, "Folders below '%s' are deeper than %u levels and are not walked\n", url,
            static_cast<unsigned>(store::kMaxFolderDepth));
    return result;
  }
  for (LONG r = first; r <= last; ++r) {
    const exchange::Variant* name = array->At({1, r});
    const exchange::Variant* href = array->At({2, r});
    if (name == nullptr || href == nullptr || name->String() == nullptr || href->String() == nullptr) continue;
    result = WalkLevel(name->String()->c_str(), href->String()->c_str(), connection, callback, flags, context,
                       depth + 1);
    if (result == kWalkStop) break;
  }
  return result;
}

// Opens the record of `url` on the connection and reads its fields, tracing
// the step that fails.
HRESULT OpenRecordFields(const char* url, ado::Connection* connection, ado::Record& rec, ado::Fields& fields) {
  HRESULT hr = rec.Open(url, connection, ado::adModeRead, ado::adOptionUnspecified, ado::adOpenSource, "", "");
  if (FAILED(hr)) {
    NVTRACE("", TRACE_ERROR, 0, "Rec->raw_Open() Failed : 0x%08X\n", StoreFoldersHex(hr));
    return hr;
  }
  if (rec.State() != ado::adStateOpen) {
    NVTRACE("", TRACE_ERROR, 0, "(Rec->State != adStateOpen)\n");
    return E_FAIL;
  }
  hr = rec.get_Fields(fields);
  if (FAILED(hr)) NVTRACE("", TRACE_ERROR, 0, "Rec->get_Fields() Failed : 0x%08X\n", StoreFoldersHex(hr));
  return hr;
}

// A field's value as text; a value that has none throws (the operation's
// exception path).
std::string FieldText(const ado::Field& field) {
  std::string text;
  if (!field.value.ToText(text)) throw std::runtime_error("field value is not text");
  return text;
}

}  // namespace

HRESULT EnumFoldersTree(FolderCallback callback, DWORD flags, void* context) {
  NVTRACE("", TRACE_INFO, 0, "EnumFoldersTree()\n");
  if (callback == nullptr) return E_INVALIDARG;
  return detail::GuardedOperation([&]() -> HRESULT {
    if (FindStoreKey().empty()) return S_OK;
    ado::Connection conn;
    conn.put_Provider(ado::kExOleDbProvider);
    HRESULT hr = conn.Open(kPublicFoldersRoot, "", "", ado::adOptionUnspecified);
    if (FAILED(hr)) {
      NVTRACE("", TRACE_ERROR, 0, "conn->raw_Open(%s) Failed 0x%08X\n", kPublicFoldersRoot, StoreFoldersHex(hr));
      return hr;
    }
    hr = WalkLevel(nullptr, kPublicFoldersRoot, &conn, callback, flags, context, 0);
    conn.Close();
    return hr;
  });
}

HRESULT EnumFoldersFromNode(const char* displayName, const char* url, ado::Connection* connection,
                            FolderCallback callback, DWORD flags, void* context) {
  if (callback == nullptr) return E_INVALIDARG;
  return detail::GuardedOperation(
      [&]() -> HRESULT { return WalkLevel(displayName, url, connection, callback, flags, context, 0); });
}

HRESULT GetMailboxFolderUrls(const char* mailboxUrl, std::string& inbox, std::string& outbox, std::string& sentItems,
                             std::string& deletedItems, std::string& drafts) {
  if (mailboxUrl == nullptr) return E_INVALIDARG;
  return detail::GuardedOperation([&]() -> HRESULT {
    ado::Connection conn;
    ado::Record rec;
    conn.put_Provider(ado::kExOleDbProvider);
    HRESULT hr = conn.Open(mailboxUrl, "", "", ado::adOptionUnspecified);
    if (FAILED(hr)) {
      if (!IsOnOtherServer(hr)) NVTRACE("", TRACE_ERROR, 0, "conn->raw_Open() Failed : 0x%08X\n", StoreFoldersHex(hr));
      return hr;
    }
    if (conn.State() != ado::adStateOpen) {
      NVTRACE("", TRACE_ERROR, 0, "(conn->State != adStateOpen)\n");
      return E_FAIL;
    }
    ado::Fields fields;
    hr = OpenRecordFields(mailboxUrl, &conn, rec, fields);
    if (FAILED(hr)) return hr;
    std::string* outputs[] = {&inbox, &outbox, &sentItems, &deletedItems, &drafts};
    for (size_t i = 0; i < std::size(outputs); ++i) {
      ado::Field field;
      hr = fields.get_Item(store::kSpecialFolders[i].property, field);
      if (SUCCEEDED(hr)) {
        *outputs[i] = FieldText(field);
        continue;
      }
      switch (i) {
        case 0:
          NVTRACE("", TRACE_ERROR, 0, "Flds->get_Item(cdoInbox, ...) Failed : 0x%08X\n", StoreFoldersHex(hr));
          break;
        case 1:
          NVTRACE("", TRACE_ERROR, 0, "Flds->get_Item(cdoOutbox, ...) Failed : 0x%08X\n", StoreFoldersHex(hr));
          break;
        case 2:
          NVTRACE("", TRACE_ERROR, 0, "Flds->get_Item(cdoSentItems, ...) Failed : 0x%08X\n", StoreFoldersHex(hr));
          break;
        case 3:
          NVTRACE("", TRACE_ERROR, 0, "Flds->get_Item(cdoDeletedItems, ...) Failed : 0x%08X\n", StoreFoldersHex(hr));
          break;
        default:
          NVTRACE("", TRACE_ERROR, 0, "Flds->get_Item(cdoDrafts, ...) Failed : 0x%08X\n", StoreFoldersHex(hr));
          break;
      }
    }
    rec.Close();
    conn.Close();
    return hr;
  });
}

HRESULT GetPublicFolderEmail(const char* url, ado::Connection* connection, std::optional<std::string>& email,
                             std::vector<std::string>* proxyAddresses) {
  email.reset();
  if (proxyAddresses != nullptr) proxyAddresses->clear();
  if (url == nullptr) return E_INVALIDARG;
  return detail::GuardedOperation([&]() -> HRESULT {
    ado::Record rec;
    ado::Fields fields;
    HRESULT hr = OpenRecordFields(url, connection, rec, fields);
    if (FAILED(hr)) return hr;
    ado::Field field;
    hr = fields.get_Item(store::kPublicFolderEmailProperty, field);
    if (SUCCEEDED(hr) && field.Type() != ado::adEmpty) email = FieldText(field);
    ado::Field proxies;
    // Optional: a folder without them has its e-mail address alone.
    if (proxyAddresses != nullptr && SUCCEEDED(fields.get_Item(store::kPublicFolderProxyAddressesProperty, proxies)) &&
        proxies.Type() != ado::adEmpty) {
      const std::string text = FieldText(proxies);
      size_t pos = 0;
      while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) proxyAddresses->push_back(std::move(line));
        pos = end + 1;
      }
    }
    rec.Close();
    return hr;
  });
}

}  // namespace velmoran::directory
