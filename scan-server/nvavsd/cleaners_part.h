#pragma once
// The work-directory cleaner and the server quarantine as a part of the
// nvavsd program: both read the server settings; the cleaner threads run
// from the end of start-up until shutdown, where they are joined; the
// quarantine store takes content from the transactions and the engines at
// any time while the part lives.
#include "scan-server/cleaner/cleaner.h"
#include "scan-server/daemon/server.h"

namespace nvavsd {

struct QuarantineItem;

class CleanersPart : public ServerPart {
 public:
  CleanersPart();

  // Stores a transaction's or an engine's content in the server quarantine.
  bool quarantine(const QuarantineItem& item);

  bool start() override;
  void stop() override;
  std::vector<velmoran::program::PolicyOid> policyOids() const override;
  void policyChanged(const std::vector<std::string>& oids) override;

 private:
  WorkDirCleaner m_cleaner;
  ServerQuarantine m_quarantine;
};

}  // namespace nvavsd
