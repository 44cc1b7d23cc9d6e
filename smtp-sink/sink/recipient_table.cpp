#include "smtp-sink/sink/recipient_table.h"

#include "foundation/trace/trace.h"
#include "platform/com/wire.h"
#include "platform/timers/clock.h"
#include "smtp-sink/message/guard.h"

namespace velmoran::smtpsink {

namespace {

constexpr const char* kRecipientTableModule = kTraceModule;

bool Signalled(plat::Handle event) { return event == nullptr || plat::WaitForSingle(event, 0) == WAIT_OBJECT_0; }

// Nobody serves the class here: waiting would not change that.
bool NotServed(HRESULT hr) { return hr == plat::com::RPC_S_SERVER_UNAVAILABLE || hr == directory::REGDB_E_CLASSNOTREG; }

}  // namespace

std::unique_ptr<directory::INVRecipStorage> RecipientTableWait::WaitForSmtpAddrTable(plat::Handle stopEvent) {
  std::lock_guard<std::mutex> lock(m_lock);
  NVTRACE(kRecipientTableModule, TRACE_INFO, 1, "WaitForSmtpAddrTable()\n");
  std::unique_ptr<directory::INVRecipStorage> storage;
  if (m_notServed && plat::RemainingMs(m_recheckAt) != 0) return storage;
  m_notServed = false;
  bool completed = Guarded([&] {
    while (!Signalled(stopEvent)) {
      HRESULT hr = m_create(storage);
      int32_t ready = 0;
      if (SUCCEEDED(hr)) hr = storage->IsReady(ready);
      if (SUCCEEDED(hr) && ready != 0) {
        m_budgetRunning = false;
        break;
      }
      storage.reset();
      if (NotServed(hr)) {
        m_budgetRunning = false;
        m_notServed = true;
        m_recheckAt = plat::DeadlineAfter(kRecipientTableRecheckMs);
        break;
      }
      NVTRACE(kRecipientTableModule, TRACE_WARNING, 1, "FRecipStorage is not ready yet : 0x%08X\n",
              static_cast<unsigned>(hr));
      if (!m_budgetRunning) {
        m_budgetRunning = true;
        m_deadline = plat::DeadlineAfter(kRecipientTableBudgetMs);
      }
      uint32_t left = plat::RemainingMs(m_deadline);
      if (left == 0) break;
      plat::WaitForSingle(stopEvent, left < kRecipientTablePollMs ? left : kRecipientTablePollMs);
    }
  });
  if (!completed) storage.reset();
  if (!storage) NVTRACE(kRecipientTableModule, TRACE_ERROR, 1, "pRecipStorage isn't found\n");
  return storage;
}

}  // namespace velmoran::smtpsink
