#include "ondemand/nvstrods/store_scan.h"

#include "platform/timers/clock.h"
#include "scan-client/manager/scan_manager.h"

namespace velmoran::nvstrods {

void StoreScan::Prepare() {
  if (m_items) return;
  ods::ItemScanEnvironment items;
  Process* p = &m_process;
  items.taskSettings = [p] { return p->tasks ? p->tasks->GetODSSettings() : ods::ODSSettingsPtr(); };
  items.statistics = m_process.statistics;
  ods::CStorage* storage = &m_storage;
  items.containerName = [storage](bool inMailbox, uint32_t index) {
    return inMailbox ? storage->GetMBName(index) : storage->GetPFName(index);
  };
  items.addReportItem = [p](const ods::CScanResultList& list, const std::string& url) {
    if (p->report) p->report->AddReportItem(list, url.c_str());
  };
  m_items = std::make_unique<ods::ItemScanner>(std::move(items));

  ods::ManualScanEnvironment env;
  env.storage = &m_storage;
  env.pool = &m_pool;
  env.statistics = m_process.statistics;
  env.globalStop = m_process.stopEvent;
  ods::ItemScanner* scanner = m_items.get();
  env.scanItem = [scanner](exchange::cdo::IMessage* message, bool allowStripping, uint32_t* changed,
                           uint32_t* quarantined, HANDLE stop, const std::string& url, uint32_t index, bool mailbox) {
    return scanner->HrODScanMessage(message, allowStripping, changed, quarantined, stop, url, index, 0, mailbox);
  };
  env.activeClients = [](plat::Handle stop) { return scanclient::zbsm_ActiveClnts(stop); };
  m_mailboxes = std::make_unique<ods::ManualScanner>(true, env);
  m_folders = std::make_unique<ods::ManualScanner>(false, env);
  m_mailboxCounter = std::make_unique<ods::CMessageCounter>(true, m_storage);
  m_folderCounter = std::make_unique<ods::CMessageCounter>(false, m_storage);
}

ScanHooks StoreScan::Hooks() {
  ScanHooks hooks;
  hooks.enumerate = [this](plat::Handle globalStop) {
    Prepare();
    m_mailboxes->ResetCounters();
    m_folders->ResetCounters();
    const HRESULT mailboxes = m_storage.EnumerateMBs(globalStop, true, true);
    if (mailboxes == ods::kEnumerationStopped) return mailboxes;
    const HRESULT folders = m_storage.EnumeratePFs(globalStop, true);
    // A list the task does not scan may fail.
    const ods::ODSSettingsPtr task = m_process.tasks ? m_process.tasks->GetODSSettings() : ods::ODSSettingsPtr();
    if (task && task->Mailboxes.Mode != 0 && FAILED(mailboxes)) return mailboxes;
    if (task && task->PublicFolders.Mode != 0 && FAILED(folders)) return folders;
    return S_OK;
  };
  hooks.createPool = [this](uint32_t size, plat::Handle stop, plat::Handle globalStop) {
    return m_pool.CreatePool(size, stop, globalStop);
  };
  hooks.scanner = [this](bool mailboxes, const ods::ODSSettingsPtr& settings, plat::Handle stop) -> DWORD {
    return static_cast<DWORD>(Scanner(mailboxes).ms_run(settings, stop));
  };
  hooks.startCount = [this](bool mailboxes, const ods::ODSSettingsPtr& settings, plat::Handle stop) {
    Counter(mailboxes).Start(settings, stop, m_process.stopEvent);
  };
  hooks.count = [this](bool mailboxes, uint32_t& messages, uint32_t& roots) {
    if (!m_items) return;
    messages = Counter(mailboxes).GetMessageCount();
    roots = Counter(mailboxes).GetRootCount();
  };
  hooks.stopCount = [this](DWORD timeoutMs) {
    if (!m_items) return;
    const uint64_t deadline = plat::DeadlineAfter(timeoutMs);
    m_mailboxCounter->Stop(plat::RemainingMs(deadline));
    m_folderCounter->Stop(plat::RemainingMs(deadline));
  };
  hooks.itemsNotScanned = [this]() -> uint32_t {
    return m_items ? m_mailboxes->ItemsNotScanned() + m_folders->ItemsNotScanned() : 0;
  };
  return hooks;
}

}  // namespace velmoran::nvstrods
