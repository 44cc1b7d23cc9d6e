#include "scan-server/nvavsd/cleaners_part.h"

#include "lib/scan/protocol/scip_messages.h"
#include "platform/paths.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/transactions/transaction.h"

namespace nvavsd {

namespace {

CleanerSettings FromServerSettings() {
  CleanerSettings c;
  c.spoolFolder = plat::RootDir(scip::kServerSpoolFolder).string();
  CSettings* s = g_theSettings;
  if (s == nullptr) return c;
  SettingsValues v = s->snapshot();
  c.workingDirectory = v.workingDirectory;
  c.workDirCleanInterval = v.workDirCleanInterval;
  c.workDirFreeSpaceLimit = v.workDirFreeSpaceLimit;
  c.quarantineDirectory = v.quarantineDirectory;
  c.quarantineInterval = v.quarantineInterval;
  c.quarantineSizeThreshold = v.quarantineSizeThreshold;
  c.quarantineMassWorms = v.quarantineMassWorms;
  c.massWormKeywords = v.massWormKeywords;
  return c;
}

}  // namespace

CleanersPart::CleanersPart()
    : ServerPart("cleaners"),
      m_cleaner(&FromServerSettings),
      m_quarantine(&FromServerSettings),
      m_spoolSweeper(&FromServerSettings) {}

bool CleanersPart::quarantine(const QuarantineItem& item) {
  QuarantineRequest r;
  r.clientType = item.clientType;
  r.transactionId = item.transactionId;
  r.contentPath = item.dataName;
  r.fileName = item.objectName;
  r.reason = item.reasonText;
  r.sender = item.source;
  r.recipients = item.destination;
  r.protocol = item.contentType;
  r.kind = item.reason;
  return m_quarantine.doQuarantineFile(r);
}

bool CleanersPart::start() {
  m_cleaner.start();
  m_quarantine.start();
  m_spoolSweeper.start();
  return true;
}

void CleanersPart::stop() {
  m_cleaner.stop();
  m_quarantine.stop();
  m_spoolSweeper.stop();
}

std::vector<velmoran::program::PolicyOid> CleanersPart::policyOids() const {
  return velmoran::program::DeclaredOids(kServerPolicyTable, kWorkDirectoryRead | kQuarantineChanged);
}

void CleanersPart::policyChanged(const std::vector<std::string>& oids) {
  const uint32_t changes = ServerChangesOf(oids);
  if (changes & kWorkDirectoryRead) m_cleaner.update();
  if (changes & kQuarantineChanged) m_quarantine.update();
}

}  // namespace nvavsd
