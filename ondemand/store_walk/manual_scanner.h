#pragma once
// The manual scanners of an on-demand task, one per kind of store entry
// (mailboxes, public folders), each run on its own thread by the scan
// driver. ms_run takes the kind's list in order; for each entry the task's
// selection decides, a connection is opened and the entry walked
// (tree_walk.h) — a mailbox with all its folders, a public folder alone —
// handing every item to the pool (pool_threads.h); the scanner then waits
// for the entry's items. Each item is scanned on a pool worker with its own
// connection: a message as it is stored, a document (content class
// kDocumentClass) wrapped as the only attachment of a new message and, when
// the scan changed it, written back whole from position 0 and cut. Every
// write-back is its own atomic replacement of the item.
//
// An entry's folder marks are written only once all its items have been
// scanned without a stop or a failure; an item its owner deleted meanwhile
// (the store answers that it is not found) is skipped, not a failure. When the scan server cannot be
// reached and the scan client has no connection left, the entry and the
// list end with kScanServerUnreachable (the scanner's exit code).
//
// Threads: ms_run on the scanner's thread; ThreadScanMessage on pool
// workers; the counters are atomic; the statistics change under their lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "ondemand/common/ods_settings.h"
#include "ondemand/common/ods_statistics.h"
#include "ondemand/store_walk/pool_threads.h"
#include "ondemand/store_walk/storage.h"
#include "standins/exchange/cdo/cdo.h"

namespace velmoran::ods {

// Scans one message: HrODScanMessage's arguments (message, stripping
// allowed (not for a document wrapped into a message), out changed, out
// quarantined, stop event, item URL, entry index, mailbox).
using ItemScanFn = std::function<HRESULT(exchange::cdo::IMessage* message, bool allowStripping, uint32_t* changed,
                                         uint32_t* quarantined, HANDLE stop, const std::string& url,
                                         uint32_t entryIndex, bool mailbox)>;

struct ManualScanEnvironment {
  CStorage* storage = nullptr;
  CPoolThreads* pool = nullptr;
  CStatistics* statistics = nullptr;  // may be null
  plat::Handle globalStop = nullptr;
  ItemScanFn scanItem;
  // Scan-server connections still active (zbsm_ActiveClnts).
  std::function<uint32_t(plat::Handle stop)> activeClients;
  // Before every item: the agent connection renewed (may be null).
  std::function<void()> reconnect;
};

class ManualScanner {
 public:
  ManualScanner(bool mailboxes, ManualScanEnvironment env) : m_mailboxes(mailboxes), m_env(std::move(env)) {}

  // The whole list; the thread's exit code.
  HRESULT ms_run(const ODSSettingsPtr& settings, plat::Handle stop);
  // One entry of the list.
  HRESULT MainThreadScan(plat::Handle stop, uint32_t index, const ODSSettings& settings);
  // The pool's task for one item.
  HRESULT ThreadScanMessage(TreeWalkItem& item);

  bool IsMailboxes() const { return m_mailboxes; }
  // Items handed to the pool that could not be scanned, this task.
  uint32_t ItemsNotScanned() const { return m_notScanned.load(); }
  void ResetCounters() { m_notScanned = 0; }

 private:
  bool Stopped(plat::Handle stop) const;
  HRESULT HrScanMessage(TreeWalkItem& item);
  // The item scan of a message, or of a document wrapped into one (then
  // without stripping).
  HRESULT ScanWrapped(exchange::cdo::IMessage* message, TreeWalkItem& item, bool document, bool& changed);
  HRESULT HrScanDocument(TreeWalkItem& item, const exchange::ado::Record& record);
  void AddDone(uint32_t n);

  const bool m_mailboxes;
  ManualScanEnvironment m_env;
  std::atomic<uint32_t> m_notScanned{0};
};

}  // namespace velmoran::ods
