#pragma once
// The mail server's management objects for its storage, over the simulated
// mail store (standins/exchange/store/mail_store.h, its StoragePlacement):
// - IExchangeServer, opened by this computer's name: StorageGroups, the URLs
//   of the storage groups its stores are placed in (first seen first, stores
//   in name order);
// - IStorageGroup, opened by a group's URL: Name, and MailboxStoreDBs and
//   PublicStoreDBs, the URLs of its placed stores of each kind;
// - IMailboxStoreDB and IPublicStoreDB, opened by a store's URL: Name (the
//   store's name), Status (kStoreOnline or kStoreDismounted) and Enabled;
//   a public store also FolderTree, its folder tree's URL;
// - IFolderTree, opened by that URL: Name (the public tree's name) and
//   RootFolderURL, the store URL of the tree's top folder in the domain
//   "localhost";
// - IStoreGuidFromUrl of the store's data-source provider, which only has to
//   be made.
// List properties are one-dimensional arrays of variants holding strings,
// lower bound 0. URLs are compared without regard to case.
//
// Every object but IStoreGuidFromUrl is opened through its data source
// (get_DataSource, then IDataSource::Open with the URL; the connection,
// mode, options and credentials are taken and change nothing). A URL that
// names nothing gives STORE_E_NOT_FOUND, an empty one E_INVALIDARG; the
// properties of an object not opened give E_FAIL. An open reads the store
// then; later changes of the store are not seen by that object.
//
// Ownership: COM objects made with one reference, destroyed by the Release
// that brings the count to zero (thread-safe counting); one thread at a time
// per object otherwise. A data source handed out keeps its object alive.
#include <string>

#include "platform/com/unknown.h"
#include "platform/types.h"
#include "standins/exchange/store/ado.h"
#include "standins/exchange/variant.h"

namespace velmoran::exchange::cdoexm {

constexpr plat::com::CLSID CLSID_ExchangeServer = plat::com::MakeGuid("{25150F27-5734-11D2-A593-00C04F990D8A}");
constexpr plat::com::CLSID CLSID_StorageGroup = plat::com::MakeGuid("{25150F26-5734-11D2-A593-00C04F990D8A}");
constexpr plat::com::CLSID CLSID_MailboxStoreDB = plat::com::MakeGuid("{25150F25-5734-11D2-A593-00C04F990D8A}");
constexpr plat::com::CLSID CLSID_PublicStoreDB = plat::com::MakeGuid("{25150F24-5734-11D2-A593-00C04F990D8A}");
constexpr plat::com::CLSID CLSID_FolderTree = plat::com::MakeGuid("{25150F23-5734-11D2-A593-00C04F990D8A}");
constexpr plat::com::CLSID CLSID_StoreGuidFromUrl = plat::com::MakeGuid("{9DA0E10D-86CE-11D1-8699-00C04FB98036}");

constexpr plat::com::IID IID_IExchangeServer = plat::com::MakeGuid("{25150F47-5734-11D2-A593-00C04F990D8A}");
constexpr plat::com::IID IID_IStorageGroup = plat::com::MakeGuid("{25150F46-5734-11D2-A593-00C04F990D8A}");
constexpr plat::com::IID IID_IMailboxStoreDB = plat::com::MakeGuid("{25150F45-5734-11D2-A593-00C04F990D8A}");
constexpr plat::com::IID IID_IPublicStoreDB = plat::com::MakeGuid("{25150F44-5734-11D2-A593-00C04F990D8A}");
constexpr plat::com::IID IID_IFolderTree = plat::com::MakeGuid("{25150F43-5734-11D2-A593-00C04F990D8A}");
constexpr plat::com::IID IID_IDataSource = plat::com::MakeGuid("{CD000029-8B95-11D1-82DB-00C04FB1625D}");
constexpr plat::com::IID IID_IStoreGuidFromUrl = plat::com::MakeGuid("{9DA0E10E-86CE-11D1-8699-00C04FB98036}");

class IDataSource : public plat::com::IUnknown {
 public:
  virtual HRESULT Open(const std::string& url, ado::Connection* activeConnection, LONG mode, LONG createOptions,
                       LONG options, const std::string& user, const std::string& password) = 0;

 protected:
  ~IDataSource() = default;
};

// What every object opened by URL has.
class IOpenedByUrl : public plat::com::IUnknown {
 public:
  virtual HRESULT get_DataSource(IDataSource** out) = 0;

 protected:
  ~IOpenedByUrl() = default;
};

class IExchangeServer : public IOpenedByUrl {
 public:
  virtual HRESULT get_StorageGroups(Variant& urls) = 0;

 protected:
  ~IExchangeServer() = default;
};

class IStorageGroup : public IOpenedByUrl {
 public:
  virtual HRESULT get_Name(std::string& name) = 0;
  virtual HRESULT get_MailboxStoreDBs(Variant& urls) = 0;
  virtual HRESULT get_PublicStoreDBs(Variant& urls) = 0;

 protected:
  ~IStorageGroup() = default;
};

class IMailboxStoreDB : public IOpenedByUrl {
 public:
  virtual HRESULT get_Name(std::string& name) = 0;
  virtual HRESULT get_Status(LONG& status) = 0;
  virtual HRESULT get_Enabled(bool& enabled) = 0;

 protected:
  ~IMailboxStoreDB() = default;
};

class IPublicStoreDB : public IOpenedByUrl {
 public:
  virtual HRESULT get_Name(std::string& name) = 0;
  virtual HRESULT get_Status(LONG& status) = 0;
  virtual HRESULT get_Enabled(bool& enabled) = 0;
  virtual HRESULT get_FolderTree(std::string& url) = 0;

 protected:
  ~IPublicStoreDB() = default;
};

class IFolderTree : public IOpenedByUrl {
 public:
  virtual HRESULT get_Name(std::string& name) = 0;
  virtual HRESULT get_RootFolderURL(std::string& url) = 0;

 protected:
  ~IFolderTree() = default;
};

class IStoreGuidFromUrl : public plat::com::IUnknown {
 protected:
  ~IStoreGuidFromUrl() = default;
};

// A new object of one of the classes above answering `iid` (its own
// interface or IID_IUnknown): REGDB_E_CLASSNOTREG for another class,
// E_NOINTERFACE for an interface the object lacks.
HRESULT CreateInstance(const plat::com::CLSID& clsid, const plat::com::IID& iid, void** out);

namespace test {
// The next CreateInstance of the class fails with E_FAIL.
void FailNextCreate(const plat::com::CLSID& clsid);
// Forgets failures set and not yet used.
void ClearFailures();
}  // namespace test

}  // namespace velmoran::exchange::cdoexm
