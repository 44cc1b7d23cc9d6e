#include "store-scanner/vsapi/pub_store_root.h"

#include <mutex>

#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "standins/exchange/store/ado.h"
#include "standins/exchange/variant.h"

namespace velmoran::storescan {
namespace {

namespace cdoexm = exchange::cdoexm;
namespace ado = exchange::ado;
using exchange::Variant;
using plat::com::ComPtr;

constexpr const char* kPubStoreRootModule = "evsi";

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

std::mutex g_serverLock;
ComPtr<cdoexm::IExchangeServer> g_MyServer;

// An object of the class opened by URL through its data source.
template <class I>
HRESULT OpenByUrl(I* object, const std::string& url) {
  ComPtr<cdoexm::IDataSource> source;
  HRESULT hr = object->get_DataSource(source.put());
  if (FAILED(hr)) {
    NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "GetDataSource failed: 0x%08X\n", Hex(hr));
    return hr;
  }
  return source->Open(url, nullptr, ado::adModeRead, ado::adFailIfNotExists, 0x800000, "", "");
}

// The 8-bit form of a name: what a conversion to the system's 8-bit code
// page keeps (ASCII; anything else becomes '?').
std::string EightBit(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const size_t n = plat::Utf8SequenceAt(name, i, &cp);
    out += cp < 0x80 ? static_cast<char>(cp) : '?';
    i += n == 0 ? 1 : n;
  }
  return out;
}

bool NamesMatch(const std::string& a, const std::string& b) {
  return plat::IEquals(a, b) || plat::IEquals(EightBit(a), EightBit(b));
}

// What differs between the walk over storage groups and over public stores.
struct GroupLevel {
  using Parent = cdoexm::IExchangeServer;
  using Child = cdoexm::IStorageGroup;
  static constexpr const plat::com::CLSID& kClsid = cdoexm::CLSID_StorageGroup;
  static constexpr const plat::com::IID& kIid = cdoexm::IID_IStorageGroup;
  static HRESULT List(Parent* p, Variant& v) { return p->get_StorageGroups(v); }
  static constexpr const char* kListFailed = "pServer->get_StorageGroups() Failed 0x%08X\n";
  static constexpr const char* kNoArray = "varStorageGroups.parray == NULL !!!\n";
  static constexpr const char* kCreateFailed = "Create CLSID_StorageGroup Failed 0x%08X\n";
  static constexpr const char* kOpenFailed = "pStorageGroup->Open(%s) Failed 0x%08X\n";
  static constexpr const char* kNameFailed = "pStorageGroup->get_Name() Failed 0x%08X\n";
};
struct StoreLevel {
  using Parent = cdoexm::IStorageGroup;
  using Child = cdoexm::IPublicStoreDB;
  static constexpr const plat::com::CLSID& kClsid = cdoexm::CLSID_PublicStoreDB;
  static constexpr const plat::com::IID& kIid = cdoexm::IID_IPublicStoreDB;
  static HRESULT List(Parent* p, Variant& v) { return p->get_PublicStoreDBs(v); }
  static constexpr const char* kListFailed = "pGroup->get_PublicStoreDBs() Failed 0x%08X\n";
  static constexpr const char* kNoArray = "varPublicStoreDBs.parray == NULL !!!\n";
  static constexpr const char* kCreateFailed = "Create CLSID_PublicStoreDB Failed 0x%08X\n";
  static constexpr const char* kOpenFailed = "pPublicStore->Open(%s) Failed 0x%08X\n";
  static constexpr const char* kNameFailed = "pPublicStore->get_Name() Failed 0x%08X\n";
};

// The first child of the listed URLs whose name matches; a child that
// cannot be made, opened or named is passed over.
template <class Level>
bool FindChild(typename Level::Parent* parent, const std::string& name, ComPtr<typename Level::Child>& out) {
  if (parent == nullptr || name.empty()) return false;
  try {
    Variant list;
    HRESULT hr = Level::List(parent, list);
    if (FAILED(hr) || (list.vt() & exchange::VT_ARRAY) == 0) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, Level::kListFailed, Hex(hr));
      return false;
    }
    const exchange::SafeArray* array = list.Array();
    if (array == nullptr) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "%s", Level::kNoArray);
      return false;
    }
    if (array->Dims() != 1 || list.vt() != (exchange::VT_ARRAY | exchange::VT_VARIANT)) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "pSGA->cDims != 1 || !(pSGA->fFeatures & FADF_VARIANT) !!!\n");
      return false;
    }
    LONG lower = 0;
    array->GetLBound(1, lower);
    for (LONG i = lower;; ++i) {
      const Variant* element = array->At({i});
      if (element == nullptr) {
        NVTRACE(kPubStoreRootModule, TRACE_INFO, 5, "End of array !!!\n");
        return false;
      }
      std::string url;
      element->ToText(url);
      ComPtr<typename Level::Child> child;
      hr = cdoexm::CreateInstance(Level::kClsid, Level::kIid, child.put_void());
      if (FAILED(hr)) {
        NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, Level::kCreateFailed, Hex(hr));
        continue;
      }
      try {
        hr = OpenByUrl(child.get(), url);
      } catch (...) {
        NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "EXCEPTION !!!\n");
        hr = E_FAIL;
      }
      if (FAILED(hr)) {
        NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, Level::kOpenFailed, url.c_str(), Hex(hr));
        continue;
      }
      std::string childName;
      hr = child->get_Name(childName);
      if (FAILED(hr)) {
        NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, Level::kNameFailed, Hex(hr));
        continue;
      }
      if (NamesMatch(childName, name)) {
        out = std::move(child);
        return true;
      }
    }
  } catch (...) {
    NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
  }
  return false;
}

// The cached server object, opened when there is none; a reference of the
// caller's own.
ComPtr<cdoexm::IExchangeServer> Server(const std::string& serverName, bool open) {
  std::lock_guard<std::mutex> g(g_serverLock);
  if (!g_MyServer && open && !serverName.empty()) {
    NVTRACE(kPubStoreRootModule, TRACE_INFO, 3, "g_MyServer == NULL\n");
    ComPtr<cdoexm::IExchangeServer> server;
    HRESULT hr = cdoexm::CreateInstance(cdoexm::CLSID_ExchangeServer, cdoexm::IID_IExchangeServer, server.put_void());
    if (FAILED(hr)) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "CoCreateInstance(IID_IExchangeServer) Failed : 0x%08X\n", Hex(hr));
    } else if (FAILED(hr = OpenByUrl(server.get(), serverName))) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "pServer->raw_Open() Failed : 0x%08X\n", Hex(hr));
    } else {
      g_MyServer = std::move(server);
    }
    NVTRACE(kPubStoreRootModule, TRACE_INFO, 3, "bResult=%d\n", g_MyServer ? 1 : 0);
  }
  return g_MyServer;
}

}  // namespace

bool pfInfo_Initialize(const std::string& serverName) {
  try {
    return static_cast<bool>(Server(serverName, true));
  } catch (...) {
    NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
    return false;
  }
}

bool pfInfo_GetPubStoreRoot(const std::string& serverName, const std::string& databaseName, std::string& root) {
  root.clear();
  try {
    ComPtr<cdoexm::IExchangeServer> server = Server(serverName, true);
    return server && FindPublicStoreRoot(databaseName, root, server.get());
  } catch (...) {
    NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
    return false;
  }
}

void pfInfo_Cleanup() {
  ComPtr<cdoexm::IExchangeServer> dropped;
  std::lock_guard<std::mutex> g(g_serverLock);
  dropped = std::move(g_MyServer);
}

bool FindStorageGroup(cdoexm::IExchangeServer* server, const std::string& name, ComPtr<cdoexm::IStorageGroup>& group) {
  return FindChild<GroupLevel>(server, name, group);
}

bool FindPublicStorage(cdoexm::IStorageGroup* group, const std::string& name, ComPtr<cdoexm::IPublicStoreDB>& store) {
  return FindChild<StoreLevel>(group, name, store);
}

bool FindPublicStoreRoot(const std::string& databaseName, std::string& root, cdoexm::IExchangeServer* server) {
  if (databaseName.empty()) return false;
  size_t cut = databaseName.find('\\');
  if (cut == std::string::npos) cut = databaseName.find('/');
  if (cut == std::string::npos) return false;
  const std::string groupName = databaseName.substr(0, cut);
  const std::string storeName = databaseName.substr(cut + 1);
  try {
    ComPtr<cdoexm::IFolderTree> tree;
    HRESULT hr = cdoexm::CreateInstance(cdoexm::CLSID_FolderTree, cdoexm::IID_IFolderTree, tree.put_void());
    if (FAILED(hr)) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "Create CLSID_FolderTree() Failed 0x%08X\n", Hex(hr));
      return false;
    }
    ComPtr<cdoexm::IStorageGroup> group;
    if (!FindStorageGroup(server, groupName, group)) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "FindStorageGroup() Failed\n");
      return false;
    }
    ComPtr<cdoexm::IPublicStoreDB> store;
    if (!FindPublicStorage(group.get(), storeName, store)) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "FindPublicStorage() Failed\n");
      return false;
    }
    std::string treeUrl;
    hr = store->get_FolderTree(treeUrl);
    if (FAILED(hr) || treeUrl.empty()) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "get_FolderTree() Failed 0x%08X\n", Hex(hr));
      return false;
    }
    hr = OpenByUrl(tree.get(), treeUrl);
    if (FAILED(hr)) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "hr = pFolderTree->Open(%s) Failed 0x%08X\n", treeUrl.c_str(),
              Hex(hr));
      return false;
    }
    std::string name;
    hr = tree->get_Name(name);
    if (FAILED(hr) || name.empty()) {
      NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "pFolderTree->get_Name() Failed 0x%08X\n", Hex(hr));
      return false;
    }
    NVTRACE(kPubStoreRootModule, TRACE_INFO, 3, "szRootFolder   :'%s'\n", name.c_str());
    root = name;
    return true;
  } catch (...) {
    NVTRACE(kPubStoreRootModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
    return false;
  }
}

namespace test {
bool PubStoreServerCached() {
  std::lock_guard<std::mutex> g(g_serverLock);
  return static_cast<bool>(g_MyServer);
}
}  // namespace test

}  // namespace velmoran::storescan
