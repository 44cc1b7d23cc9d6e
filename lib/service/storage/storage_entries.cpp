#include "lib/service/storage/storage_entries.h"

#include <cstdint>
#include <cstring>

#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"

namespace velmoran::storage {

void WStringBase::assign(const char* text) {
  if (text == nullptr || *text == '\0') {
    m_data.reset();
    return;
  }
  auto buffer = std::make_shared<Buffer>();
  buffer->text = text;
  buffer->folded = NvToLower(buffer->text);
  m_data = std::move(buffer);
}

int WStringBase::compare(const WStringBase& other) const {
  const std::string empty;
  const std::string& a = m_data ? m_data->folded : empty;
  const std::string& b = other.m_data ? other.m_data->folded : empty;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

uint32_t FInfoBase::Release() {
  uint32_t left = m_refCount.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

void FPubFolderEntry::Set(const char* url, const char* displayName, const char* email) {
  setName(url);
  m_displayName.assign(displayName);
  m_email.assign(email);
}

bool FPubFolderEntry::IsEqual(const FPubFolderEntry& other) const {
  return nameKey() == other.nameKey() && m_displayName == other.m_displayName && m_email == other.m_email;
}

const char* FMailboxEntry::RelativeFolderUrl(const char* mailboxUrl, const char* folderUrl) {
  if (mailboxUrl == nullptr || folderUrl == nullptr) return folderUrl;
  const size_t n = std::strlen(mailboxUrl);
  if (std::strlen(folderUrl) < n) return folderUrl;
  if (NvToLower(std::string_view(folderUrl, n)) != NvToLower(mailboxUrl)) return folderUrl;
  return folderUrl + n;
}

void FMailboxEntry::Set(const char* url, const char* displayName, const char* email, const char* inbox,
                        const char* outbox, const char* sentItems, const char* deletedItems, const char* drafts) {
  setName(url);
  m_displayName.assign(displayName);
  m_email.assign(email);
  m_inbox.assign(RelativeFolderUrl(url, inbox));
  m_outbox.assign(RelativeFolderUrl(url, outbox));
  m_sentItems.assign(RelativeFolderUrl(url, sentItems));
  m_deletedItems.assign(RelativeFolderUrl(url, deletedItems));
  m_drafts.assign(RelativeFolderUrl(url, drafts));
}

bool FMailboxEntry::IsEqual(const FMailboxEntry& o) const {
  return nameKey() == o.nameKey() && m_displayName == o.m_displayName && m_email == o.m_email &&
         m_inbox == o.m_inbox && m_outbox == o.m_outbox && m_sentItems == o.m_sentItems &&
         m_deletedItems == o.m_deletedItems && m_drafts == o.m_drafts;
}

void FSmtpAddrEntry::Set(int32_t type, const char* displayName, const char* url, const char* address,
                         const char* legacyDn) {
  setType(type);
  m_displayName.assign(displayName);
  m_url.assign(url);
  setName(address);
  m_legacyExchangeDN.assign(legacyDn);
}

bool FSmtpAddrEntry::IsEqual(const FSmtpAddrEntry& o) const {
  return nameKey() == o.nameKey() && getType() == o.getType() && m_url == o.m_url &&
         m_displayName == o.m_displayName && m_legacyExchangeDN == o.m_legacyExchangeDN;
}

// FUrlsMap

uint32_t FUrlsMap::NextFreeId() {
  uint32_t id = m_nextId;
  while (m_ids.count(id) != 0) id += 127;
  m_nextId = id + 1;
  return id;
}

bool FUrlsMap::Insert(FInfoBase* entry) {
  FLockGuard guard(&m_lock);
  if (entry == nullptr || entry->nameKey().empty()) return false;
  const uint32_t id = NextFreeId();
  entry->setType(static_cast<int32_t>(id));
  entry->setPresent(true);
  auto placed = m_map.emplace(&entry->nameKey(), entry);
  if (!placed.second) return false;
  if (!m_ids.emplace(id, entry).second) {
    m_map.erase(placed.first);
    return false;
  }
  entry->AddRef();
  return true;
}

bool FUrlsMap::RemoveByKey(const WStringBase& key) {
  FLockGuard guard(&m_lock);
  auto it = m_map.find(&key);
  if (it == m_map.end()) return false;
  FInfoBase* entry = it->second;
  auto byId = m_ids.find(static_cast<uint32_t>(entry->getType()));
  if (byId != m_ids.end() && byId->second == entry) m_ids.erase(byId);
  m_map.erase(it);
  entry->Release();
  return true;
}

InfoRef<FInfoBase> FUrlsMap::FindByKey(const WStringBase& key) {
  FLockGuard guard(&m_lock);
  auto it = m_map.find(&key);
  return it == m_map.end() ? InfoRef<FInfoBase>() : InfoRef<FInfoBase>::Share(it->second);
}

InfoRef<FInfoBase> FUrlsMap::FindByKey(const char* key) {
  if (key == nullptr) return {};
  return FindByKey(WStringBase(key));
}

InfoRef<FInfoBase> FUrlsMap::GetById(uint32_t id) {
  FLockGuard guard(&m_lock);
  auto it = m_ids.find(id);
  return it == m_ids.end() ? InfoRef<FInfoBase>() : InfoRef<FInfoBase>::Share(it->second);
}

HRESULT FUrlsMap::GetIds(std::vector<uint32_t>* ids) {
  if (ids == nullptr) return E_INVALIDARG;
  FLockGuard guard(&m_lock);
  ids->clear();
  ids->reserve(m_ids.size());
  for (const auto& [id, entry] : m_ids) ids->push_back(id);
  return S_OK;
}

InfoRef<FInfoBase> FUrlsMap::GetFirst(uint32_t* id) {
  if (id == nullptr) return {};
  FLockGuard guard(&m_lock);
  if (m_ids.empty()) return {};
  *id = m_ids.begin()->first;
  return InfoRef<FInfoBase>::Share(m_ids.begin()->second);
}

InfoRef<FInfoBase> FUrlsMap::GetNext(uint32_t* id) {
  if (id == nullptr) return {};
  FLockGuard guard(&m_lock);
  auto it = m_ids.upper_bound(*id);
  if (it == m_ids.end()) return {};
  *id = it->first;
  return InfoRef<FInfoBase>::Share(it->second);
}

void FUrlsMap::ClearPresent() {
  FLockGuard guard(&m_lock);
  for (auto& [key, entry] : m_map) entry->setPresent(false);
}

void FUrlsMap::MarkPresent() {
  FLockGuard guard(&m_lock);
  for (auto& [key, entry] : m_map) entry->setPresent(true);
}

void FUrlsMap::RemoveAbsent() {
  FLockGuard guard(&m_lock);
  for (auto it = m_map.begin(); it != m_map.end();) {
    FInfoBase* entry = it->second;
    if (entry->isPresent()) {
      ++it;
      continue;
    }
    auto byId = m_ids.find(static_cast<uint32_t>(entry->getType()));
    if (byId != m_ids.end() && byId->second == entry) m_ids.erase(byId);
    it = m_map.erase(it);
    entry->Release();
  }
}

void FUrlsMap::Clear() {
  FLockGuard guard(&m_lock);
  Map entries;
  entries.swap(m_map);
  m_ids.clear();
  for (auto& [key, entry] : entries) entry->Release();
}

size_t FUrlsMap::Count() {
  FLockGuard guard(&m_lock);
  return m_map.size();
}

void FUrlsMap::Dump() {
  FLockGuard guard(&m_lock);
  for (const auto& [key, entry] : m_map)
    NVTRACE("", TRACE_INFO, 3, "0x%08X, uid=0x%08X, url=%s\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry)),
            static_cast<unsigned>(entry->getType()), entry->getName());
}

// FSmtpAddrMap

void FSmtpAddrMap::IndexLegacyDN(FSmtpAddrEntry* entry) {
  if (entry->legacyDnKey().empty()) return;
  FLockGuard guard(&m_dnLock);
  DnEntries& dn = m_byLegacyDN[entry->legacyDnKey()];
  dn.carriers.insert(entry);
  if (dn.mapped == nullptr) dn.mapped = entry;  // an indexed DN keeps its first entry
}

void FSmtpAddrMap::UnindexLegacyDN(FSmtpAddrEntry* entry) {
  if (entry->legacyDnKey().empty()) return;
  FLockGuard guard(&m_dnLock);
  auto it = m_byLegacyDN.find(entry->legacyDnKey());
  if (it == m_byLegacyDN.end()) return;
  DnEntries& dn = it->second;
  dn.carriers.erase(entry);
  if (dn.carriers.empty()) {
    m_byLegacyDN.erase(it);
    return;
  }
  // The first remaining entry in address order takes the DN over.
  if (dn.mapped == entry) dn.mapped = *dn.carriers.begin();
}

bool FSmtpAddrMap::Insert(FSmtpAddrEntry* entry) {
  FLockGuard guard(&m_lock);
  if (entry == nullptr || entry->nameKey().empty()) return false;
  entry->setPresent(true);
  if (!m_map.emplace(&entry->nameKey(), entry).second) return false;
  entry->AddRef();
  IndexLegacyDN(entry);
  return true;
}

bool FSmtpAddrMap::RemoveByKey(const char* address) {
  if (address == nullptr) return false;
  FLockGuard guard(&m_lock);
  WStringBase key(address);
  auto it = m_map.find(&key);
  if (it == m_map.end()) return false;
  auto* entry = static_cast<FSmtpAddrEntry*>(it->second);
  UnindexLegacyDN(entry);
  m_map.erase(it);
  entry->Release();
  return true;
}

InfoRef<FSmtpAddrEntry> FSmtpAddrMap::FindByKey(const char* address) {
  if (address == nullptr) return {};
  WStringBase key(address);
  FLockGuard guard(&m_lock);
  auto it = m_map.find(&key);
  return it == m_map.end() ? InfoRef<FSmtpAddrEntry>()
                           : InfoRef<FSmtpAddrEntry>::Share(static_cast<FSmtpAddrEntry*>(it->second));
}

InfoRef<FSmtpAddrEntry> FSmtpAddrMap::FindByLegacyDN(const char* legacyDn) {
  if (legacyDn == nullptr || *legacyDn == '\0') return {};
  WStringBase key(legacyDn);
  FLockGuard guard(&m_lock);
  FLockGuard dnGuard(&m_dnLock);
  auto it = m_byLegacyDN.find(key);
  return it == m_byLegacyDN.end() ? InfoRef<FSmtpAddrEntry>() : InfoRef<FSmtpAddrEntry>::Share(it->second.mapped);
}

void FSmtpAddrMap::ClearPresent(int32_t type) {
  FLockGuard guard(&m_lock);
  for (auto& [key, entry] : m_map)
    if (type == 0 || entry->getType() == type) entry->setPresent(false);
}

void FSmtpAddrMap::MarkPresent(int32_t type) {
  FLockGuard guard(&m_lock);
  for (auto& [key, entry] : m_map)
    if (type == 0 || entry->getType() == type) entry->setPresent(true);
}

void FSmtpAddrMap::RemoveAbsent() {
  FLockGuard guard(&m_lock);
  for (auto it = m_map.begin(); it != m_map.end();) {
    auto* entry = static_cast<FSmtpAddrEntry*>(it->second);
    if (entry->isPresent()) {
      ++it;
      continue;
    }
    UnindexLegacyDN(entry);
    it = m_map.erase(it);
    entry->Release();
  }
}

void FSmtpAddrMap::Clear() {
  FLockGuard guard(&m_lock);
  {
    FLockGuard dnGuard(&m_dnLock);
    m_byLegacyDN.clear();
  }
  Map entries;
  entries.swap(m_map);
  for (auto& [key, entry] : entries) entry->Release();
}

size_t FSmtpAddrMap::Count() {
  FLockGuard guard(&m_lock);
  return m_map.size();
}

void FSmtpAddrMap::Dump() {
  FLockGuard guard(&m_lock);
  for (const auto& [key, entry] : m_map) {
    const auto* recipient = static_cast<const FSmtpAddrEntry*>(entry);
    NVTRACE("", TRACE_INFO, 3, "0x%08X, type=0x%08X, EMail=%s, url=%s\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry)), static_cast<unsigned>(recipient->getType()),
            recipient->getName(), recipient->getUrl());
  }
}

}  // namespace velmoran::storage
