#include "scan-server/nvavsd/cleaner_wiring.h"

#include "scan-server/daemon/server.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/transactions/transaction.h"

namespace nvavsd {

namespace {

CleanerSettings FromServerSettings() {
  CleanerSettings c;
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

WorkDirCleaner& Cleaner() {
  static WorkDirCleaner cleaner(&FromServerSettings);
  return cleaner;
}

ServerQuarantine& Quarantine() {
  static ServerQuarantine quarantine(&FromServerSettings);
  return quarantine;
}

}  // namespace

bool quarantine_content(const QuarantineItem& item) {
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
  return Quarantine().doQuarantineFile(r);
}

void AddCleaners(DaemonExtensions& ext) {
  ext.startServices = [start = ext.startServices] {
    if (start) start();
    Cleaner().start();
    Quarantine().start();
  };
  ext.stopServices = [stop = ext.stopServices] {
    Cleaner().stop();
    Quarantine().stop();
    if (stop) stop();
  };
  ext.workDirectoryChanged = [changed = ext.workDirectoryChanged] {
    if (changed) changed();
    Cleaner().update();
  };
  ext.quarantineSettingsChanged = [changed = ext.quarantineSettingsChanged] {
    if (changed) changed();
    Quarantine().update();
  };
}

}  // namespace nvavsd
