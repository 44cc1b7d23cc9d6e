#pragma once
// The protection service's storage classes as other processes reach them:
// FMailboxStorage (INVMailboxStorage), FPubFolderStorage
// (INVPubFolderStorage) and FRecipStorage (INVRecipStorage), their ids,
// and the proxies (CoCreate*) and stubs (Make*Stub) over platform/com.
//
// A mailbox or public-folder object keeps a cursor: getFirst, getNext and a
// successful Refresh position it, the getters read the entry it stands on.
// Results: S_OK; 0x80070103 (kNoMoreItems) nothing (more) found, also while
// the service is not ready; E_POINTER a getter without a position;
// E_PENDING (IsReady) before the first cycles; 0x8002802B a URL of no
// mailbox; 0x8007045B / 0x800705B4 a refresh during the stop / timed out;
// E_INVALIDARG a null out pointer or an empty address; the call layer's
// failures (client.h) from a proxy.
//
// Wire form (wire.h arguments; slots after those of IDispatch). Every reply
// carries its out arguments, empty or 0 on failure:
//   mailbox and public folder:
//     7  Refresh               Int32 waitMs
//     8  getFirst, 9 getNext   -
//     10 getPollingIterations  out Int32
//   mailbox: 11 getMailboxByUrl String url; 12..19 getName, getUrl,
//     getEmail, getInbox, getOutbox, getSentItems, getDeletedItems,
//     getDrafts: out String
//   public folder: 11..13 getName, getUrl, getEmail: out String
//   recipient:
//     7  IsReady                       out Int32
//     8  FindRecipient                 String email; out String url, Int32 type
//     9  GetEmailByLegacyExchangeDN    String dn; out String email
//     10 GetMailboxByLegacyExchangeDN  String dn; out String display name
//
// A proxy owns its connection and is used by one thread at a time; a stub
// holds its object while its connection lives. Text is UTF-8.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/server.h"
#include "platform/types.h"

namespace velmoran::storage {

enum _eRecipType : int32_t {
  smtp_addrtype_unspecified = 0,
  smtp_addrtype_user = 1,
  smtp_addrtype_pubfolder = 2,
};

constexpr plat::com::CLSID CLSID_FMailboxStorage = plat::com::MakeGuid("{504563AC-A43C-434c-AFEF-21B540245D68}");
constexpr plat::com::CLSID CLSID_FPubFolderStorage = plat::com::MakeGuid("{504563AC-A43C-434c-AFEF-21B540245D69}");
constexpr plat::com::CLSID CLSID_FRecipStorage = plat::com::MakeGuid("{504563AC-A43C-434c-AFEF-21B540245D6A}");
constexpr plat::com::IID IID_INVMailboxStorage = plat::com::MakeGuid("{504563AC-A43C-434C-AFEF-21B540245D61}");
constexpr plat::com::IID IID_INVPubFolderStorage = plat::com::MakeGuid("{504563AC-A43C-434C-AFEF-21B540245D62}");
constexpr plat::com::IID IID_INVRecipStorage = plat::com::MakeGuid("{504563AC-A43C-434C-AFEF-21B540245D63}");

constexpr HRESULT kNoMoreItems = HResultFromWin32(ERROR_NO_MORE_ITEMS);       // 0x80070103
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHr(0x8002802Bu);

// What the mailbox and public-folder lists share: the cursor and the
// entry's name, URL and e-mail address.
class INVStorageList {
 public:
  static constexpr uint32_t kSlotRefresh = 7;
  static constexpr uint32_t kSlotGetFirst = 8;
  static constexpr uint32_t kSlotGetNext = 9;
  static constexpr uint32_t kSlotGetPollingIterations = 10;

  virtual ~INVStorageList() = default;
  virtual HRESULT Refresh(DWORD dwWaitMs) = 0;
  virtual HRESULT getFirst() = 0;
  virtual HRESULT getNext() = 0;
  virtual HRESULT getPollingIterations(uint32_t* pRes) = 0;
  virtual HRESULT getName(std::string* pRes) = 0;
  virtual HRESULT getUrl(std::string* pRes) = 0;
  virtual HRESULT getEmail(std::string* pRes) = 0;
};

class INVMailboxStorage : public INVStorageList {
 public:
  static constexpr uint32_t kSlotGetMailboxByUrl = 11;
  // getName .. getDrafts in this order.
  static constexpr uint32_t kSlotFirstGetter = 12;
  static constexpr uint32_t kGetterCount = 8;

  virtual HRESULT getMailboxByUrl(const std::string& url) = 0;
  virtual HRESULT getInbox(std::string* pRes) = 0;
  virtual HRESULT getOutbox(std::string* pRes) = 0;
  virtual HRESULT getSentItems(std::string* pRes) = 0;
  virtual HRESULT getDeletedItems(std::string* pRes) = 0;
  virtual HRESULT getDrafts(std::string* pRes) = 0;
};

class INVPubFolderStorage : public INVStorageList {
 public:
  // getName, getUrl, getEmail.
  static constexpr uint32_t kSlotFirstGetter = 11;
  static constexpr uint32_t kGetterCount = 3;
};

class INVRecipStorage {
 public:
  static constexpr uint32_t kSlotIsReady = 7;
  static constexpr uint32_t kSlotFindRecipient = 8;
  static constexpr uint32_t kSlotGetEmailByLegacyExchangeDN = 9;
  static constexpr uint32_t kSlotGetMailboxByLegacyExchangeDN = 10;

  virtual ~INVRecipStorage() = default;
  virtual HRESULT IsReady(int32_t* pResult) = 0;
  // pUrl and pType may be null.
  virtual HRESULT FindRecipient(const std::string& email, std::string* pUrl, _eRecipType* pType) = 0;
  virtual HRESULT GetEmailByLegacyExchangeDN(const std::string& legacyDn, std::string* pEmail) = 0;
  virtual HRESULT GetMailboxByLegacyExchangeDN(const std::string& legacyDn, std::string* pMailboxName) = 0;
};

// Proxies on new objects of the classes another process serves.
HRESULT CoCreateMailboxStorage(std::unique_ptr<INVMailboxStorage>& out);
HRESULT CoCreatePubFolderStorage(std::unique_ptr<INVPubFolderStorage>& out);
HRESULT CoCreateRecipStorage(std::unique_ptr<INVRecipStorage>& out);

// The server halves over an object of the class.
std::unique_ptr<plat::com::Stub> MakeMailboxStorageStub(std::shared_ptr<INVMailboxStorage> object);
std::unique_ptr<plat::com::Stub> MakePubFolderStorageStub(std::shared_ptr<INVPubFolderStorage> object);
std::unique_ptr<plat::com::Stub> MakeRecipStorageStub(std::shared_ptr<INVRecipStorage> object);

}  // namespace velmoran::storage
