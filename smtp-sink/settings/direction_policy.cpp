#include "smtp-sink/settings/direction_policy.h"

#include <algorithm>

#include "foundation/policy/product_oids.h"

namespace velmoran::smtpsink {

namespace {

using settings::Row;

const Row<RescanPolicy> kRescanRows[] = {
    {oid::kMaxRescans, "MaxRescans", &RescanPolicy::maxRescans},
    {oid::kRescanInterval, "RescanInterval", &RescanPolicy::rescanInterval},
    {oid::kMessageScanBudget, "MessageScanBudget", &RescanPolicy::messageScanBudget},
};

// Spam filtering outside inbound mail, whose spam rows are not read: off,
// level 9, no size bound, nothing added or forwarded.
void SpamNotRead(DirectionPolicy& p) {
  p.spamFiltering = false;
  p.heuristicSpamAnalysis = false;
  p.spamFilteringLevel = 9;
  p.addXHeaderSpamFlag = false;
  p.addXHeaderSpamSummary = false;
  p.modifySpamMessageSubject = false;
  p.textToSpamMessageSubject.clear();
  p.spamFilterMaxMailSize = 2147483647;
}

// The disclaimer outside outbound mail, whose disclaimer rows are not read.
void DisclaimerNotRead(DirectionPolicy& p) {
  p.addDisclaimer = false;
  p.disclaimerText.clear();
}

}  // namespace

const DirectionPolicy& InboundPolicyDefaults() {
  static const DirectionPolicy defaults = [] {
    DirectionPolicy p;
    DisclaimerNotRead(p);
    return p;
  }();
  return defaults;
}

const DirectionPolicy& OutboundPolicyDefaults() {
  static const DirectionPolicy defaults = [] {
    DirectionPolicy p;
    p.actionOnDisallowedAttachments = 1;
    p.virusScanHeuristic = false;
    p.virusScanAttachmentsList = kUnsafeFilesList;
    p.virusScanDisinfection = true;
    p.virusScanActionOnInfection = 2;
    p.virusScanAdminNotification = 5;
    p.actionOnArchivesExceededNestLevels = 2;
    p.actionOnPwdProtectedArchives = 2;
    p.actionOnDisallowedFilesInsideArchives = 2;
    p.proactiveVirusThreatDetection = false;
    p.graywareScan = false;
    SpamNotRead(p);
    return p;
  }();
  return defaults;
}

const DirectionPolicy& InternalPolicyDefaults() {
  static const DirectionPolicy defaults = [] {
    DirectionPolicy p;
    p.stripAttachments = false;
    p.virusScanHeuristic = false;
    p.virusScanAttachmentsList = kUnsafeFilesList;
    p.virusScanDisinfection = true;
    p.virusScanAdminNotification = 5;
    p.actionOnPwdProtectedArchives = 0;
    p.proactiveVirusThreatDetection = false;
    p.useFileTypeRecognition = false;
    p.actionOnMalformedMails = 3;
    p.actionOnMailsExceededNestLevels = 2;
    p.graywareScan = false;
    SpamNotRead(p);
    DisclaimerNotRead(p);
    return p;
  }();
  return defaults;
}

std::span<const Row<RescanPolicy>> RescanRows() { return kRescanRows; }

RescanSettings BoundedRescan(const RescanPolicy& policy) {
  const int32_t budget = std::clamp(policy.messageScanBudget, 0, kMaxMessageScanBudgetSeconds);
  RescanSettings r;
  r.MaxRescans = static_cast<uint32_t>(std::max(policy.maxRescans, 0));
  r.RescanWaitMs = static_cast<uint32_t>(std::clamp(policy.rescanInterval, 0, budget)) * 1000;
  r.MessageBudgetMs = static_cast<uint32_t>(budget) * 1000;
  return r;
}

}  // namespace velmoran::smtpsink
