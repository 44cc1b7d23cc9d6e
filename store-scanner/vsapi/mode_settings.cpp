#include "store-scanner/vsapi/mode_settings.h"

#include <utility>

#include "store-scanner/vsapi/item_decisions.h"

namespace velmoran::storescan {

const settings::StoreScanSettings& StoreScanDefaults(ScanMode mode) {
  return mode == ScanMode::kRealtime ? settings::Defaults<settings::StoreScanSettings>()
                                     : settings::BackgroundStoreScanDefaults();
}

ModeSettings ModeSettingsOf(ScanMode mode, const std::optional<CSettings::StoreScanGroup>& group, bool heuristics,
                            CSettings::GrayHolder gray) {
  CSettings::StoreScanGroup g;
  if (group)
    g = *group;
  else
    g.values = StoreScanDefaults(mode);
  ModeSettings m;
  FilterSettings& f = m.filters;
  static_cast<settings::StoreScanSettings&>(f) = g.values;
  f.includedMailboxes = g.includedMailboxes;
  f.excludedMailboxes = g.excludedMailboxes;
  f.includedFolders = g.includedFolders;
  f.excludedFolders = g.excludedFolders;
  // A list name that no file list bears scans every attachment.
  f.includedAttachments = scanclient::ScanListOrEveryFile(g.attachments);
  f.excludedAttachments = g.excludedAttachments;
  RequestSettings& r = m.request;
  static_cast<settings::StoreScanSettings&>(r) = g.values;
  r.heuristics = mode == ScanMode::kBackground && heuristics;
  r.archiveIncluded = g.insideArchive;
  r.archiveExcluded = g.insideArchiveExcluded;
  r.quarantineExcluded = g.quarantineExcluded;
  r.replacement = g.replacement;
  r.gray = std::move(gray);
  return m;
}

ModeSettings ReadModeSettings(CSettings& settings, ScanMode mode) {
  if (mode == ScanMode::kRealtime)
    return ModeSettingsOf(mode, settings.getRealtimeStoreScan(), false, settings.getRealtimeGraySettings());
  const auto background = settings.getBackgroundScan();
  const bool heuristics = background && background->backgroundVirusScanHeuristic != 0;
  return ModeSettingsOf(mode, settings.getBackgroundStoreScan(), heuristics, settings.getBackgroundGraySettings());
}

ModeSettingsStore::ModeSettingsStore() {
  m_realtime.publish(ModeSettingsOf(ScanMode::kRealtime, std::nullopt, false, CSettings::GrayHolder()));
  m_background.publish(ModeSettingsOf(ScanMode::kBackground, std::nullopt, false, CSettings::GrayHolder()));
}

void ModeSettingsStore::refresh(CSettings& settings) {
  m_realtime.publish(ReadModeSettings(settings, ScanMode::kRealtime));
  m_background.publish(ReadModeSettings(settings, ScanMode::kBackground));
}

std::shared_ptr<const ModeSettings> ModeSettingsStore::get(ScanMode mode) const {
  return mode == ScanMode::kRealtime ? m_realtime.get() : m_background.get();
}

}  // namespace velmoran::storescan
