#include "ondemand/store_walk/message_counter.h"

#include <deque>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "ondemand/store_walk/selection.h"
#include "standins/exchange/store/ado.h"

namespace velmoran::ods {

namespace ado = exchange::ado;

namespace {
bool MessageCounterIsSet(plat::Handle event) {
  return event == nullptr || plat::WaitForSingle(event, 0) == WAIT_OBJECT_0;
}
}  // namespace

bool CMessageCounter::Start(ODSSettingsPtr settings, plat::Handle scanStop, plat::Handle globalStop) {
  if (m_thread.GetHandle() != nullptr && !m_thread.IsFinished()) return false;
  m_thread.Stop(0);
  m_settings = std::move(settings);
  m_scanStop = scanStop;
  m_globalStop = globalStop;
  m_messages = 0;
  m_roots = 0;
  return m_thread.Start("Message counter", &CMessageCounter::ThreadProc, this);
}

DWORD CMessageCounter::ThreadProc(SafeThreadStartInfo* info) {
  auto* self = static_cast<CMessageCounter*>(info->lpParam);
  self->m_ownStop = info->hStopEvent;
  NvGuardedCall([self] { self->Count(); });
  return 0;
}

bool CMessageCounter::IsStopRequested() const {
  return MessageCounterIsSet(m_scanStop) || MessageCounterIsSet(m_globalStop) ||
         (m_ownStop != nullptr && MessageCounterIsSet(m_ownStop));
}

void CMessageCounter::Count() {
  if (!m_settings) return;
  const int32_t count = m_mailboxes ? m_storage.GetMBCount() : m_storage.GetPFCount();
  for (int32_t i = 0; i < count && !IsStopRequested(); ++i) {
    const uint32_t index = static_cast<uint32_t>(i);
    std::string url;
    const HRESULT hr = NvGuardedCall([&] {
      if (m_mailboxes) {
        const auto& s = m_settings->Mailboxes;
        if (!IsMailboxToBeScanned(m_storage.GetMBName(index), s.Mode, *s.Included, *s.Excluded)) return;
        url = m_storage.GetMBUrl(index);
      } else {
        const auto& s = m_settings->PublicFolders;
        if (!IsFolderToBeScanned(m_storage.GetPFPath(index), s.Mode, *s.Included, *s.Excluded)) return;
        url = m_storage.GetPFUrl(index);
      }
      ++m_roots;
      CountMessages(url);
    });
    if (FAILED(hr))
      NVTRACE("", TRACE_ERROR, 1,
              m_mailboxes ? "ERROR: Counting messages in mb '%s': %s\n" : "ERROR: Counting messages in pf '%s': %s\n",
              url.c_str(), "exception");
  }
}

void CMessageCounter::CountMessages(const std::string& rootUrl) {
  NVTRACE("", TRACE_INFO, 5, "mbMode: %d\n", m_mailboxes ? 1 : 0);
  NVTRACE("", TRACE_INFO, 5, "root_url: %s\n", rootUrl.c_str());
  ado::Connection connection;
  HRESULT hr = connection.put_Provider(ado::kExOleDbProvider);
  if (SUCCEEDED(hr)) hr = connection.Open(rootUrl, "", "", ado::adOptionUnspecified);
  if (FAILED(hr)) {
    NVTRACE("", TRACE_ERROR, 1, "Counting: the connection to '%s' failed: 0x%08X\n", rootUrl.c_str(),
            static_cast<unsigned>(hr));
    return;
  }
  std::deque<std::string> queue{rootUrl};
  while (!queue.empty() && !IsStopRequested()) {
    const std::string url = queue.front();
    queue.pop_front();
    NVTRACE("", TRACE_INFO, 5, "processing url: %s\n", url.c_str());
    std::string quoted;
    if (!ScopeUrlText(url, quoted)) {
      NVTRACE("", TRACE_WARNING, 1, "Folder URL skipped, it is no store URL: %s\n", url.c_str());
      continue;
    }
    ado::Recordset rows;
    hr = rows.Open("select \"DAV:href\" as url, \"DAV:iscollection\" as iscoll from scope ('shallow traversal of \"" +
                       quoted + "\"')",
                   &connection, ado::adOptionUnspecified, ado::adOptionUnspecified, ado::adOptionUnspecified);
    if (FAILED(hr)) {
      NVTRACE("", TRACE_ERROR, 1, "Counting: the query of '%s' failed: 0x%08X\n", url.c_str(),
              static_cast<unsigned>(hr));
      continue;
    }
    for (; !rows.IsEOF(); rows.MoveNext()) {
      ado::Fields fields;
      ado::Field isColl, href;
      if (FAILED(rows.get_Fields(fields)) || FAILED(fields.get_Item("iscoll", isColl)) ||
          FAILED(fields.get_Item("url", href)))
        continue;
      if (isColl.value.Bool() == nullptr || !*isColl.value.Bool()) {
        ++m_messages;
      } else if (m_mailboxes) {
        std::string sub;
        if (href.value.ToText(sub)) queue.push_back(sub);
      }
    }
    rows.Close();
  }
}

}  // namespace velmoran::ods
