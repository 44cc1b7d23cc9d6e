#pragma once
// The transactions' host in the nvavsd program: the daemon's settings, clients
// map, transaction pool and alerts.
#include "scan-server/transactions/transaction.h"

namespace nvavsd {

class FDaemonTransactionHost : public ITransactionHost {
 public:
  TransactionSettings settings() override;
  FClientsMap* clients() override;
  nv_thread_pool* pool() override;
  void alert(const AlertDef& alert, const std::vector<std::string>& args) override;
  // The server quarantine (cleaner_wiring.h).
  bool quarantine(const QuarantineItem& item) override;
};

}  // namespace nvavsd
