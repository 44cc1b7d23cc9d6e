#include "smtp-sink/storage/storage_enum.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "lib/directory/search_steps.h"
#include "smtp-sink/message/guard.h"
#include "standins/exchange/directory/adsi.h"
#include "standins/exchange/store/ado.h"
#include "standins/exchange/variant.h"

namespace velmoran::smtpsink {

namespace {

namespace ado = exchange::ado;
namespace adsi = exchange::adsi;
namespace cdoexm = exchange::cdoexm;
using directory::detail::Flavour;
using exchange::Variant;
using plat::com::ComPtr;

constexpr const char kPublicStoreFilter[] = "(&(objectClass=msExchMDB)(objectCategory=msExchPublicMDB))";

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// The body's result; E_FAIL when it threw.
template <class F>
HRESULT GuardedHr(F&& body) {
  HRESULT hr = E_FAIL;
  if (!Guarded([&] { hr = body(); })) return E_FAIL;
  return hr;
}

// A new object of the class opened by URL through its data source.
template <class I>
HRESULT OpenByUrl(const plat::com::CLSID& clsid, const plat::com::IID& iid, const std::string& url, ComPtr<I>& out) {
  ComPtr<I> object;
  HRESULT hr = cdoexm::CreateInstance(clsid, iid, object.put_void());
  if (FAILED(hr)) return hr;
  ComPtr<cdoexm::IDataSource> source;
  hr = object->get_DataSource(source.put());
  if (FAILED(hr)) return hr;
  hr = source->Open(url, nullptr, ado::adModeRead, ado::adFailIfNotExists, ado::adOpenSource, "", "");
  if (SUCCEEDED(hr)) out = std::move(object);
  return hr;
}

// What differs between the three kinds of listed objects: class, interface
// and traces; stores also have their online and enabled tests.
struct GroupKind {
  using Interface = cdoexm::IStorageGroup;
  using Parent = cdoexm::IExchangeServer;
  static HRESULT ReadList(Parent* server, Variant& list) {
    HRESULT hr = server->get_StorageGroups(list);
    if (FAILED(hr)) NVTRACE(kTraceModule, TRACE_ERROR, 0, "pServer->get_StorageGroups() Failed 0x%08X\n", Hex(hr));
    return hr;
  }
  static constexpr bool kIsStore = false;
  static constexpr const plat::com::CLSID& kClsid = cdoexm::CLSID_StorageGroup;
  static constexpr const plat::com::IID& kIid = cdoexm::IID_IStorageGroup;
  static void OpenFailed(const std::string& url, HRESULT hr) {
    NVTRACE(kTraceModule, TRACE_WARNING, 1, "pStorageGroup->Open(%s) Failed 0x%08X\n", url.c_str(), Hex(hr));
  }
  static void Named(const std::string& name) {
    NVTRACE(kTraceModule, TRACE_INFO, 6, "StorageGroup : %s\n", name.c_str());
  }
};

struct MailboxStoreKind {
  using Interface = cdoexm::IMailboxStoreDB;
  using Parent = cdoexm::IStorageGroup;
  static HRESULT ReadList(Parent* group, Variant& list) {
    HRESULT hr = group->get_MailboxStoreDBs(list);
    if (FAILED(hr)) NVTRACE(kTraceModule, TRACE_ERROR, 0, "pGroup->get_MailboxStoreDBs() Failed 0x%08X\n", Hex(hr));
    return hr;
  }
  static constexpr bool kIsStore = true;
  static constexpr const plat::com::CLSID& kClsid = cdoexm::CLSID_MailboxStoreDB;
  static constexpr const plat::com::IID& kIid = cdoexm::IID_IMailboxStoreDB;
  static void OpenFailed(const std::string& url, HRESULT hr) {
    NVTRACE(kTraceModule, TRACE_WARNING, 1, "pMailboxStore->Open(%s) Failed 0x%08X\n", url.c_str(), Hex(hr));
  }
  static void Named(const std::string& name) {
    NVTRACE(kTraceModule, TRACE_INFO, 6, "MailboxStore : %s\n", name.c_str());
  }
  static void NotOnline() { NVTRACE(kTraceModule, TRACE_INFO, 6, "MailboxStore isn't OnLine\n"); }
  static void NotEnabled() { NVTRACE(kTraceModule, TRACE_INFO, 6, "MailboxStore isn't Enabled\n"); }
};

struct PublicStoreKind {
  using Interface = cdoexm::IPublicStoreDB;
  using Parent = cdoexm::IStorageGroup;
  static HRESULT ReadList(Parent* group, Variant& list) {
    HRESULT hr = group->get_PublicStoreDBs(list);
    if (FAILED(hr)) NVTRACE(kTraceModule, TRACE_ERROR, 0, "pGroup->get_PublicStoreDBs() Failed 0x%08X\n", Hex(hr));
    return hr;
  }
  static constexpr bool kIsStore = true;
  static constexpr const plat::com::CLSID& kClsid = cdoexm::CLSID_PublicStoreDB;
  static constexpr const plat::com::IID& kIid = cdoexm::IID_IPublicStoreDB;
  static void OpenFailed(const std::string& url, HRESULT hr) {
    NVTRACE(kTraceModule, TRACE_WARNING, 1, "pPublicStore->Open(%s) Failed 0x%08X\n", url.c_str(), Hex(hr));
  }
  static void Named(const std::string& name) {
    NVTRACE(kTraceModule, TRACE_INFO, 6, "PublicStore : %s\n", name.c_str());
  }
  static void NotOnline() { NVTRACE(kTraceModule, TRACE_INFO, 6, "PublicStore isn't OnLine\n"); }
  static void NotEnabled() { NVTRACE(kTraceModule, TRACE_INFO, 6, "PublicStore isn't Enabled\n"); }
};

// Opens the object, traces its name and, for a store, tests that it is
// online and enabled; false (traced) for an object to skip.
template <class Kind>
bool OpenUsable(const std::string& url, ComPtr<typename Kind::Interface>& object) {
  HRESULT hr = OpenByUrl(Kind::kClsid, Kind::kIid, url, object);
  if (FAILED(hr)) {
    Kind::OpenFailed(url, hr);
    return false;
  }
  std::string name;
  if (FAILED(object->get_Name(name))) return false;
  Kind::Named(name);
  if constexpr (Kind::kIsStore) {
    LONG status = -1;
    if (FAILED(object->get_Status(status)) || status != 0) {
      Kind::NotOnline();
      return false;
    }
    bool enabled = false;
    if (FAILED(object->get_Enabled(enabled)) || !enabled) {
      Kind::NotEnabled();
      return false;
    }
  }
  return true;
}

// One callback call per usable object of the parent's list property.
template <class Kind>
HRESULT EnumList(typename Kind::Parent* parent, HRESULT (*callback)(typename Kind::Interface*, void*), void* context) {
  if (parent == nullptr || callback == nullptr) return E_INVALIDARG;
  return GuardedHr([&]() -> HRESULT {
    Variant list;
    HRESULT hr = Kind::ReadList(parent, list);
    if (FAILED(hr)) return hr;
    const exchange::SafeArray* array = list.Array();
    LONG lower = 0, upper = -1;
    if (array == nullptr || list.vt() != (exchange::VT_ARRAY | exchange::VT_VARIANT) || array->Dims() != 1 ||
        FAILED(array->GetLBound(1, lower)) || FAILED(array->GetUBound(1, upper)))
      return E_FAIL;
    for (LONG i = lower; i <= upper; ++i) {
      std::string url;
      if (const Variant* element = array->At({i}); element != nullptr) element->ToText(url);
      ComPtr<typename Kind::Interface> object;
      if (!OpenUsable<Kind>(url, object)) continue;
      if (callback(object.get(), context) == kWalkStop) return kWalkStop;
    }
    return S_OK;
  });
}

// The folders below a tree's root, walked by the directory's folder walk.
HRESULT WalkTree(const std::string& rootUrl, const PublicFolderWalk& walk) {
  ado::Connection connection;
  connection.put_Provider(ado::kExOleDbProvider);
  HRESULT hr = connection.Open(rootUrl, "", "", ado::adOptionUnspecified);
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 0, "conn->raw_Open(%s) Failed 0x%08X\n", rootUrl.c_str(), Hex(hr));
    return hr;
  }
  hr = directory::EnumFoldersFromNode(nullptr, rootUrl.c_str(), &connection, walk.callback, 0, walk.context);
  connection.Close();
  return hr;
}

std::mutex g_preloadMu;
ComPtr<cdoexm::IExchangeServer> g_server;
std::unique_ptr<ado::Connection> g_connection;

}  // namespace

bool PreloadE2KLibraries() {
  std::lock_guard<std::mutex> lock(g_preloadMu);
  if (!g_server) {
    HRESULT hr = cdoexm::CreateInstance(cdoexm::CLSID_ExchangeServer, cdoexm::IID_IExchangeServer, g_server.put_void());
    if (FAILED(hr))
      NVTRACE(kTraceModule, TRACE_ERROR, 0, "CoCreateInstance(IExchangeServer) (cdoexm.dll) Failed : 0x%08X\n",
              Hex(hr));
    else
      NVTRACE(kTraceModule, TRACE_INFO, 0, "CDOEXM.DLL was loaded successfully\n");
  }
  if (!g_connection) {
    try {
      g_connection = std::make_unique<ado::Connection>();
      NVTRACE(kTraceModule, TRACE_INFO, 0, "MSADO15.DLL was loaded successfully\n");
    } catch (const std::bad_alloc&) {
      NVTRACE(kTraceModule, TRACE_ERROR, 0, "CoCreateInstance(_Connection) (msado15.dll) Failed : 0x%08X\n",
              Hex(E_OUTOFMEMORY));
    }
  }
  ComPtr<cdoexm::IStoreGuidFromUrl> provider;
  HRESULT hr =
      cdoexm::CreateInstance(cdoexm::CLSID_StoreGuidFromUrl, cdoexm::IID_IStoreGuidFromUrl, provider.put_void());
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 0, "CoCreateInstance(IStoreGuidFromUrl) (exoledb.dll) Failed : 0x%08X\n",
            Hex(hr));
    return false;
  }
  NVTRACE(kTraceModule, TRACE_INFO, 0, "IStoreGuidFromUrl was created successfully\n");
  return g_server && g_connection;
}

void FreePreloadedE2KLibraries() {
  NVTRACE(kTraceModule, TRACE_INFO, 0, "FreePreloadedE2KLibraries()\n");
  std::lock_guard<std::mutex> lock(g_preloadMu);
  Guarded([] { g_server.reset(); });
  Guarded([] { g_connection.reset(); });
}

HRESULT EnumStorageGroups(cdoexm::IExchangeServer* server, StorageGroupCallback callback, void* context) {
  return EnumList<GroupKind>(server, callback, context);
}

HRESULT EnumMailboxStoreDBs(cdoexm::IStorageGroup* group, MailboxStoreCallback callback, void* context) {
  return EnumList<MailboxStoreKind>(group, callback, context);
}

HRESULT EnumPublicStoreDBs(cdoexm::IStorageGroup* group, PublicStoreCallback callback, void* context) {
  return EnumList<PublicStoreKind>(group, callback, context);
}

HRESULT EnumPublicFolders(directory::FolderCallback callback, int depth, void* context) {
  if (callback == nullptr) return E_INVALIDARG;
  return GuardedHr([&]() -> HRESULT {
    namespace detail = directory::detail;
    std::shared_ptr<adsi::IDirectorySearch> search;
    HRESULT hr = detail::OpenConfigurationSearch(Flavour::Plain, detail::kExchangeServicesPath, search);
    if (FAILED(hr)) return hr;
    adsi::ADS_SEARCH_HANDLE h = nullptr;
    hr = detail::Execute(Flavour::Plain, *search, kPublicStoreFilter, detail::kMdbAttributes, h);
    if (FAILED(hr)) return hr;
    const PublicFolderWalk walk{callback, depth, context};
    while ((hr = detail::NextRow(*search, h)) == S_OK) {
      detail::MdbRow row;
      if (!detail::ReadMdbRow(*search, h, "PublicMDB", false, row)) continue;
      if (!row.local) {
        NVTRACE(kTraceModule, TRACE_INFO, 6, "This MDB is to be skipped (foreign server)...\n");
        continue;
      }
      ComPtr<cdoexm::IPublicStoreDB> store;
      if (!OpenUsable<PublicStoreKind>(row.dn, store)) continue;
      if (EnumPFStoreDBs(store.get(), walk) == kWalkStop) {
        hr = kWalkStop;
        break;
      }
    }
    search->CloseSearchHandle(h);
    return hr == adsi::S_ADS_NOMORE_ROWS ? S_OK : hr;
  });
}

HRESULT EnumPFStoreDBs(cdoexm::IPublicStoreDB* store, const PublicFolderWalk& walk) {
  if (store == nullptr || walk.callback == nullptr) return E_INVALIDARG;
  return GuardedHr([&]() -> HRESULT {
    std::string treeUrl;
    HRESULT hr = store->get_FolderTree(treeUrl);
    ComPtr<cdoexm::IFolderTree> tree;
    if (SUCCEEDED(hr)) hr = OpenByUrl(cdoexm::CLSID_FolderTree, cdoexm::IID_IFolderTree, treeUrl, tree);
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 0, "hr = pFolderTree->Open(%s) Failed 0x%08X\n", treeUrl.c_str(), Hex(hr));
      return hr;
    }
    std::string name;
    if (walk.depth < 0 && FAILED(hr = tree->get_Name(name))) {
      NVTRACE(kTraceModule, TRACE_ERROR, 0, "pFolderTree->get_Name() Failed 0x%08X\n", Hex(hr));
      return hr;
    }
    std::string rootUrl;
    if (FAILED(hr = tree->get_RootFolderURL(rootUrl))) {
      NVTRACE(kTraceModule, TRACE_ERROR, 0, "pFolderTree->get_RootFolderURL() Failed 0x%08X\n", Hex(hr));
      return hr;
    }
    if (walk.depth >= 0) return WalkTree(rootUrl, walk);
    return walk.callback(name.c_str(), rootUrl.c_str(), nullptr, walk.context);
  });
}

}  // namespace velmoran::smtpsink
