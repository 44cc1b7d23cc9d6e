#pragma once
// The building blocks of the protection service's three lists (mailboxes,
// public folders, recipient addresses):
// - WStringBase, a key string whose copies share one counted buffer; keys
//   order by WSTRING_COMPARE: the shorter first, at equal length by
//   case-insensitive comparison, so two keys are one when they differ only
//   in case (length and comparison run on the case-folded text);
// - FInfoBase and its entries FMailboxEntry, FPubFolderEntry and
//   FSmtpAddrEntry, counted by AddRef/Release (atomic; the last Release
//   deletes). An entry's key and fields do not change once it is in a map;
//   only the present flag and the count do;
// - the locked maps FUrlsMap (URL → entry, with ids handed out from 1 and
//   not reused until the counter wraps) and FSmtpAddrMap (address → entry,
//   with an index by legacyExchangeDN where the first indexed entry wins;
//   when it goes, the first remaining entry of that DN in address order
//   takes its place). The DN index is kept per DN: an insert or a removal
//   touches only the entries of its own DN, never the whole map.
//
// Ownership: a map holds one reference per entry it holds; every operation
// that returns an entry returns it with a reference for the caller, who
// releases it (InfoRef does). Readers may keep an entry after the map has
// dropped it.
//
// Threads: every map operation holds the map's lock (re-entrant, GetLock
// gives it to callers that need several calls as one) for its whole run.
// The DN index of FSmtpAddrMap has a lock of its own, always taken while
// the address map's lock is held: address map first, then DN index.
// Text is UTF-8.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/sync/sync.h"
#include "platform/types.h"

namespace velmoran::storage {

class WStringBase {
 public:
  WStringBase() = default;
  explicit WStringBase(const char* text) { assign(text); }
  // Null is taken as empty.
  void assign(const char* text);
  const char* c_str() const { return m_data ? m_data->text.c_str() : ""; }
  // Bytes of the text.
  size_t length() const { return m_data ? m_data->text.size() : 0; }
  bool empty() const { return length() == 0; }
  void release() { m_data.reset(); }
  // The ordering of WSTRING_COMPARE: negative, 0 or positive.
  int compare(const WStringBase& other) const;
  bool operator==(const WStringBase& other) const { return compare(other) == 0; }
  bool operator!=(const WStringBase& other) const { return compare(other) != 0; }
  bool operator<(const WStringBase& other) const { return compare(other) < 0; }
  bool operator>(const WStringBase& other) const { return compare(other) > 0; }

 private:
  struct Buffer {
    std::string text;
    std::string folded;  // the text case-folded: what keys compare
  };
  std::shared_ptr<const Buffer> m_data;
};

struct WSTRING_COMPARE {
  bool operator()(const WStringBase* a, const WStringBase* b) const { return a->compare(*b) < 0; }
};

class FInfoBase {
 public:
  FInfoBase() = default;
  virtual ~FInfoBase() = default;
  FInfoBase(const FInfoBase&) = delete;
  FInfoBase& operator=(const FInfoBase&) = delete;

  uint32_t AddRef() { return m_refCount.fetch_add(1) + 1; }
  uint32_t Release();
  const char* getName() const { return m_name.c_str(); }
  const WStringBase& nameKey() const { return m_name; }
  void setName(const char* name) { m_name.assign(name); }
  int32_t getType() const { return m_type; }
  void setType(int32_t type) { m_type = type; }
  bool isPresent() const { return m_present.load(); }
  void setPresent(bool present) { m_present.store(present); }

 private:
  WStringBase m_name;
  int32_t m_type = -1;
  std::atomic<uint32_t> m_refCount{1};
  std::atomic<bool> m_present{true};
};

// Holds one reference of an entry (adopted or added) and releases it.
template <class T>
class InfoRef {
 public:
  InfoRef() = default;
  static InfoRef Adopt(T* entry) {
    InfoRef r;
    r.m_p = entry;
    return r;
  }
  static InfoRef Share(T* entry) {
    if (entry != nullptr) entry->AddRef();
    return Adopt(entry);
  }
  InfoRef(InfoRef&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  InfoRef& operator=(InfoRef&& other) noexcept {
    if (this != &other) {
      reset();
      m_p = std::exchange(other.m_p, nullptr);
    }
    return *this;
  }
  InfoRef(const InfoRef&) = delete;
  InfoRef& operator=(const InfoRef&) = delete;
  ~InfoRef() { reset(); }
  void reset() {
    if (T* p = std::exchange(m_p, nullptr)) p->Release();
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // Another entry type of the same object (the caller knows the map's kind).
  template <class U>
  InfoRef<U> As() && {
    return InfoRef<U>::Adopt(static_cast<U*>(std::exchange(m_p, nullptr)));
  }

 private:
  T* m_p = nullptr;
};

class FPubFolderEntry final : public FInfoBase {
 public:
  void Set(const char* url, const char* displayName, const char* email);
  bool IsEqual(const FPubFolderEntry& other) const;
  const char* getDisplayName() const { return m_displayName.c_str(); }
  const char* getEmail() const { return m_email.c_str(); }

 private:
  WStringBase m_displayName, m_email;
};

class FMailboxEntry final : public FInfoBase {
 public:
  // The folder URLs are kept relative to the mailbox URL (RelativeFolderUrl).
  void Set(const char* url, const char* displayName, const char* email, const char* inbox, const char* outbox,
           const char* sentItems, const char* deletedItems, const char* drafts);
  bool IsEqual(const FMailboxEntry& other) const;
  // The folder URL without the mailbox URL when it begins with it
  // (case-insensitive), else the whole folder URL; either null gives the
  // folder URL as it is.
  static const char* RelativeFolderUrl(const char* mailboxUrl, const char* folderUrl);

  const char* getDisplayName() const { return m_displayName.c_str(); }
  const char* getEmail() const { return m_email.c_str(); }
  const char* getInbox() const { return m_inbox.c_str(); }
  const char* getOutbox() const { return m_outbox.c_str(); }
  const char* getSentItems() const { return m_sentItems.c_str(); }
  const char* getDeletedItems() const { return m_deletedItems.c_str(); }
  const char* getDrafts() const { return m_drafts.c_str(); }

 private:
  WStringBase m_displayName, m_email, m_inbox, m_outbox, m_sentItems, m_deletedItems, m_drafts;
};

class FSmtpAddrEntry final : public FInfoBase {
 public:
  FSmtpAddrEntry() { setType(0); }
  void Set(int32_t type, const char* displayName, const char* url, const char* address, const char* legacyDn);
  bool IsEqual(const FSmtpAddrEntry& other) const;
  const char* getDisplayName() const { return m_displayName.c_str(); }
  const char* getUrl() const { return m_url.c_str(); }
  const char* getLegacyExchangeDN() const { return m_legacyExchangeDN.c_str(); }
  const WStringBase& legacyDnKey() const { return m_legacyExchangeDN; }

 private:
  WStringBase m_displayName, m_url, m_legacyExchangeDN;
};

class SafeMap {
 public:
  SafeMap() = default;
  virtual ~SafeMap() = default;
  SafeMap(const SafeMap&) = delete;
  SafeMap& operator=(const SafeMap&) = delete;
  NvCriticalSection* GetLock() { return &m_lock; }

 protected:
  using Map = std::map<const WStringBase*, FInfoBase*, WSTRING_COMPARE>;
  Map m_map;
  NvCriticalSection m_lock;
};

class FUrlsMap final : public SafeMap {
 public:
  ~FUrlsMap() override { Clear(); }
  // False for a null entry, an empty key or a key already held (the id
  // drawn for it is used up).
  bool Insert(FInfoBase* entry);
  bool RemoveByKey(const WStringBase& key);
  InfoRef<FInfoBase> FindByKey(const char* key);
  InfoRef<FInfoBase> FindByKey(const WStringBase& key);
  InfoRef<FInfoBase> GetById(uint32_t id);
  // The ids in ascending order; E_INVALIDARG for null.
  HRESULT GetIds(std::vector<uint32_t>* ids);
  // The entry with the smallest id / the smallest id above *id; *id is set
  // to its id, and left as it is when there is none.
  InfoRef<FInfoBase> GetFirst(uint32_t* id);
  InfoRef<FInfoBase> GetNext(uint32_t* id);
  void ClearPresent();
  // Sets every entry present again (a cycle that failed keeps them).
  void MarkPresent();
  void RemoveAbsent();
  void Clear();
  size_t Count();
  // Traces one line per entry (its address, type word and URL) under the
  // map's lock.
  void Dump();

 private:
  uint32_t NextFreeId();
  std::map<uint32_t, FInfoBase*> m_ids;
  uint32_t m_nextId = 1;
};

class FSmtpAddrMap final : public SafeMap {
 public:
  ~FSmtpAddrMap() override { Clear(); }
  bool Insert(FSmtpAddrEntry* entry);
  bool RemoveByKey(const char* address);
  InfoRef<FSmtpAddrEntry> FindByKey(const char* address);
  InfoRef<FSmtpAddrEntry> FindByLegacyDN(const char* legacyDn);
  // Type 0 clears every entry's present flag, another type only those of
  // entries of that type.
  void ClearPresent(int32_t type);
  // Sets the entries of `type` present again (all for 0): a failed cycle
  // of that kind keeps them, so another kind's cycle does not remove them.
  void MarkPresent(int32_t type);
  void RemoveAbsent();
  void Clear();
  size_t Count();
  // Traces one line per entry (its address, type, SMTP address and URL).
  void Dump();

 private:
  void IndexLegacyDN(FSmtpAddrEntry* entry);
  void UnindexLegacyDN(FSmtpAddrEntry* entry);

  struct ByAddress {
    bool operator()(const FSmtpAddrEntry* a, const FSmtpAddrEntry* b) const {
      return a->nameKey().compare(b->nameKey()) < 0;
    }
  };
  // The entries of one DN: the one a look-up finds and all that carry it.
  struct DnEntries {
    FSmtpAddrEntry* mapped = nullptr;
    std::set<FSmtpAddrEntry*, ByAddress> carriers;
  };
  std::map<WStringBase, DnEntries> m_byLegacyDN;  // no references of its own
  NvCriticalSection m_dnLock;
};

}  // namespace velmoran::storage
