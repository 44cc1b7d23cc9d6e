#pragma once
// What a task of nvstrods does to the store, given to the scan driver as
// its hooks: the enumeration of the mailboxes and public folders, the
// scanning pool, a manual scanner and a message counter per kind, each
// item scanned by the item scanner (ondemand/item_scan) and its detections
// added to the task report.
//
// Ownership: one object for the process, made before the parts and living
// past them; its pieces are made at the first task, once the statistics
// and the report exist. Threads: the hooks run on the scan thread and the
// scanner threads as scan_driver.h says.
#include <memory>

#include "ondemand/item_scan/item_scan.h"
#include "ondemand/nvstrods/nvstrods.h"
#include "ondemand/store_walk/manual_scanner.h"
#include "ondemand/store_walk/message_counter.h"

namespace velmoran::nvstrods {

class StoreScan {
 public:
  explicit StoreScan(Process& process) : m_process(process) {}
  ScanHooks Hooks();

 private:
  // Makes the pieces at the first task.
  void Prepare();
  ods::ManualScanner& Scanner(bool mailboxes) { return mailboxes ? *m_mailboxes : *m_folders; }
  ods::CMessageCounter& Counter(bool mailboxes) { return mailboxes ? *m_mailboxCounter : *m_folderCounter; }

  Process& m_process;
  ods::CStorage m_storage;
  ods::CPoolThreads m_pool;
  std::unique_ptr<ods::ItemScanner> m_items;
  std::unique_ptr<ods::ManualScanner> m_mailboxes;
  std::unique_ptr<ods::ManualScanner> m_folders;
  std::unique_ptr<ods::CMessageCounter> m_mailboxCounter;
  std::unique_ptr<ods::CMessageCounter> m_folderCounter;
};

}  // namespace velmoran::nvstrods
