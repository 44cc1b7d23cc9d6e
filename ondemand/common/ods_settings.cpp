#include "ondemand/common/ods_settings.h"

#include "foundation/trace/trace.h"

namespace velmoran::ods {

namespace {

void Line(const char* name, uint32_t value) { NVTRACE("", TRACE_INFO, 3, "%s: %u\n", name, value); }
void Line(const char* name, const std::string& value) { NVTRACE("", TRACE_INFO, 3, "%s: %s\n", name, value.c_str()); }

template <class Table>
void DumpSelection(const char* title, const StoreSelection<Table>& selection) {
  NVTRACE("", TRACE_INFO, 3, "%s\n", title);
  Line("Mode", selection.Mode);
  for (const char* which : {"Included", "Excluded"}) {
    const Table& table = which[0] == 'I' ? *selection.Included : *selection.Excluded;
    NVTRACE("", TRACE_INFO, 3, "%s: %u entries\n", which, static_cast<unsigned>(table.size()));
    for (const auto& e : table.entries()) Line("  ", e.name());
  }
}

}  // namespace

void ODSSettings::Dump() const {
  Line("IncrementalScan", IncrementalScan);
  Line("ConcurrentTransactionsCount", ConcurrentTransactionsCount);
  Line("UseFileTypeRecognition", UseFileTypeRecognition);
  Line("MaxNestedLevel", MaxNestedLevel);
  Line("TaskID", TaskID);
  Line("TaskName", TaskName);
  Line("InitialScanning", InitialScanning);
  DumpSelection("Public folder settings", PublicFolders);
  DumpSelection("Mailbox settings", Mailboxes);
  Line("AttachFiltering.Enabled", AttachFiltering.Enabled);
  AttachFiltering.AttachmentsToStrip.Dump();
  AttachFiltering.Exclusions.Dump();
  Line("AttachFiltering.Quarantine", AttachFiltering.Quarantine);
  AttachFiltering.QuarantineExclusions.Dump();
  AttachFiltering.Replacement.Dump();
  NVTRACE("", TRACE_INFO, 3, "End of AttachFiltering.\n");
  Line("VirusScanning.Enabled", VirusScanning.Enabled);
  Line("VirusScanning.HeuristicScanning", VirusScanning.HeuristicScanning);
  VirusScanning.AttachmentsToScan.Dump();
  VirusScanning.Exclusions.Dump();
  Line("VirusScanning.AttemptToDisinfect", VirusScanning.AttemptToDisinfect);
  Line("VirusScanning.Quarantine", VirusScanning.Quarantine);
  VirusScanning.QuarantineExclusions.Dump();
  VirusScanning.Replacement.Dump();
  NVTRACE("", TRACE_INFO, 3, "End of VirusScanning.\n");
  Line("ArchiveProcessing.Enabled", ArchiveProcessing.Enabled);
  ArchiveProcessing.AttachmentsToScan.Dump();
  ArchiveProcessing.Exclusions.Dump();
  Line("ArchiveProcessing.MaxNestedLevel", ArchiveProcessing.MaxNestedLevel);
  Line("ArchiveProcessing.ActionOnExceededNestLevels", ArchiveProcessing.ActionOnExceededNestLevels);
  Line("ArchiveProcessing.ActionOnPwdProtectedArchives", ArchiveProcessing.ActionOnPwdProtectedArchives);
  Line("ArchiveProcessing.QuarantineDropped", ArchiveProcessing.QuarantineDropped);
  NVTRACE("", TRACE_INFO, 3, "End of ArchiveProcessing.\n");
  if (!GraywareSettings.isEmpty()) GraywareSettings->Dump();
  NVTRACE("", TRACE_INFO, 3, "End of OD Settings Dump.\n");
}

namespace test {
ODSSettingsValues AllOff() {
  ODSSettingsValues v;
  v.IncrementalScan = false;
  v.UseFileTypeRecognition = false;
  v.MaxNestedLevel = 0;
  v.Mailboxes.Mode = 0;
  v.PublicFolders.Mode = 0;
  v.AttachFiltering = AttachFilteringGroup{false, {}, {}, false, {}, {}};
  v.VirusScanning = VirusScanningGroup{false, false, {}, {}, false, false, {}, {}};
  v.ArchiveProcessing = ArchiveProcessingGroup{false, {}, {}, 0, 0, 0, false, false, {}, 0};
  return v;
}
}  // namespace test

}  // namespace velmoran::ods
