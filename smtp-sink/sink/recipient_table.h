#pragma once
// The wait for the protection service's recipient table (class
// FRecipStorage over platform/com), one per sink object.
//
// When the class is not served (or not registered) the message goes on
// without the storage at once, and so do the messages of the next
// kRecipientTableRecheckMs without asking again (asking costs a registry
// look-up and a connection attempt under the lock). Only while the service runs but has not
// filled its table do messages wait, and all of them share one wait: the
// first that sees the table not ready starts a budget of
// kRecipientTableBudgetMs, asking again every kRecipientTablePollMs; the
// others queue on the lock and find the same budget running or spent. Once
// it is spent, messages ask once each and go on without waiting until the
// table is seen ready (which starts a fresh budget for a later not-ready
// spell). The stop event ends a wait at once.
//
// Lock: m_lock (the recipient-table lock), held for a whole call; no other
// lock is taken under it.
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/kobj/kobj.h"
#include "lib/directory/recip_storage.h"

namespace velmoran::smtpsink {

constexpr uint32_t kRecipientTableBudgetMs = 300000;
constexpr uint32_t kRecipientTablePollMs = 10000;
constexpr uint32_t kRecipientTableRecheckMs = 1000;

class RecipientTableWait {
 public:
  using Create = HRESULT (*)(std::unique_ptr<directory::INVRecipStorage>& out);
  // `create` makes the storage object (over platform/com unless a test
  // hands in its own).
  explicit RecipientTableWait(Create create = &directory::CoCreateRecipStorage) : m_create(create) {}

  // The storage with its table ready, or null. Waits only as above;
  // `stopEvent` null or signalled: no wait at all.
  std::unique_ptr<directory::INVRecipStorage> WaitForSmtpAddrTable(plat::Handle stopEvent);

 private:
  Create m_create;
  std::mutex m_lock;
  bool m_budgetRunning = false;
  uint64_t m_deadline = 0;
  bool m_notServed = false;
  uint64_t m_recheckAt = 0;  // while m_notServed
};

}  // namespace velmoran::smtpsink
