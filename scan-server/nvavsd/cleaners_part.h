#pragma once
// The work-directory cleaner, the server quarantine and the sweeper of the
// spool files of gone clients as a part of the nvavsd program: they read the
// server settings and the spool folder below the machine root; the cleaner
// threads run from the end of start-up until shutdown, where they are
// joined; the quarantine store takes content from the transactions and the
// engines at any time while the part lives.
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
  SpoolSweeper m_spoolSweeper;
};

}  // namespace nvavsd
