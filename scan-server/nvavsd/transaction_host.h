#pragma once
// The transactions' host in the nvavsd program: the daemon's settings, clients
// map, transaction pool and alerts, and the server quarantine of the
// cleaners' part. The settings are handed out as one snapshot, built again
// only after the settings store changed (its generation moved); the snapshot
// lock is a leaf.
#include <cstdint>
#include <memory>
#include <mutex>

#include "scan-server/transactions/transaction.h"

namespace nvavsd {

class CleanersPart;
class CSettings;

class FDaemonTransactionHost : public ITransactionHost {
 public:
  // `quarantine` outlives the host.
  explicit FDaemonTransactionHost(CleanersPart& quarantine) : m_quarantine(quarantine) {}
  std::shared_ptr<const TransactionSettings> settings() override;
  FClientsMap* clients() override;
  nv_thread_pool* pool() override;
  void alert(const AlertDef& alert, const std::vector<std::string>& args) override;
  // The server quarantine (cleaners_part.h).
  bool quarantine(const QuarantineItem& item) override;

 private:
  CleanersPart& m_quarantine;
  std::mutex m_lock;
  std::shared_ptr<const TransactionSettings> m_settings;  // under m_lock
  const CSettings* m_source = nullptr;                    // of m_settings
  uint64_t m_generation = 0;                              // of m_settings
};

}  // namespace nvavsd
