#include "ondemand/common/scan_result.h"

#include <utility>

namespace velmoran::ods {
namespace {

std::mutex g_placeholderLock;
CScanResult::Placeholders g_placeholders;

}  // namespace

void CScanResult::SetPlaceholders(Placeholders texts) {
  std::lock_guard<std::mutex> guard(g_placeholderLock);
  g_placeholders = std::move(texts);
}

void CScanResult::Fill(const char* fileName, const char* message, const char* actionText,
                       const char* quarantineId, uint32_t fileSize, const char* serverName, uint32_t type) {
  std::lock_guard<std::mutex> guard(g_placeholderLock);
  FileName = fileName ? fileName : g_placeholders.fileName;
  Message = message ? message : g_placeholders.message;
  ActionText = actionText ? actionText : g_placeholders.actionText;
  QuarantineId = quarantineId ? quarantineId : g_placeholders.quarantineId;
  ServerName = serverName ? serverName : g_placeholders.serverName;
  FileSize = fileSize;
  Type = type;
}

bool CScanResultList::Insert(std::unique_ptr<CScanResult> record) {
  if (!record) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  switch (record->Kind()) {
    case kFindingInfection:
      ++m_infections;
      m_lastInfectionMessage = record->Message;
      break;
    case kFindingSuspicious: ++m_suspicious; break;
    case kFindingGrayware: ++m_grayware; break;
    default: break;
  }
  if (record->Removed()) ++m_removed;
  m_records.push_back(std::move(record));
  return true;
}

void CScanResultList::ForEach(Callback callback, void* context1, void* context2) const {
  if (!callback) return;
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& record : m_records) callback(*record, context1, context2);
}

size_t CScanResultList::Count() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_records.size();
}
uint32_t CScanResultList::Infections() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_infections;
}
uint32_t CScanResultList::Suspicious() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_suspicious;
}
uint32_t CScanResultList::Grayware() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_grayware;
}
uint32_t CScanResultList::Removed() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_removed;
}
std::string CScanResultList::LastInfectionMessage() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastInfectionMessage;
}
void CScanResultList::SetServerName(std::string name) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_serverName = std::move(name);
}
std::string CScanResultList::ServerName() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_serverName;
}

}  // namespace velmoran::ods
