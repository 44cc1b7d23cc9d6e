#include "lib/quarantine/interface/quarantine_manager.h"

#include <sys/random.h>

#include <cstdio>

namespace {

struct StatusRow {
  int32_t status;
  const char* text;
  int32_t reason;  // 0: not a detection
};

constexpr StatusRow kStatuses[] = {
    {VltProcessStatus::CannotBeScanned, "Item cannot be scanned.", ScanFailure},
    {VltProcessStatus::CannotBeDelivered, "Item cannot be delivered.", 0},
    {VltProcessStatus::StillToBeQuarantined, "Item is still to be quarantined.", 0},
    {VltProcessStatus::SourceFileNotFound, "Source file is not found in the storage.", 0},
    {VltProcessStatus::MetaInfoBroken, "Meta info is broken or invalid.", 0},
    {VltProcessStatus::InternalError, "Internal error occured on processing.", 0},
    {VltProcessStatus::IsInfected, "Item is infected.", Infected},
    {VltProcessStatus::IsSuspicious, "Item is suspicious.", Suspicious},
    {VltProcessStatus::HasDisallowedContent, "Item has dissalowed content.", Disallowed},
    {VltProcessStatus::IsSpam, "Item is spam.", Spam},
    {VltProcessStatus::IsUnsafe, "Item is unsafe.", Unsafe},
    {VltProcessStatus::HasBannedContent, "Item has banned content.", BannedContent},
    {VltProcessStatus::IsGrayware, "Item is grayware.", Grayware},
};

const StatusRow* FindStatus(int32_t status) {
  for (const auto& row : kStatuses)
    if (row.status == status) return &row;
  return nullptr;
}

}  // namespace

std::string VltQuarantineErrorText(HRESULT hr) {
  switch (hr) {
    case VltQuarantineError::WrongParameters:
      return "Wrong parameters.";
    case VltQuarantineError::DatabaseUnavailable:
      return "Database server is unavailable.";
    case VltQuarantineError::WrongCredentials:
      return "Wrong database server credentials.";
    case VltQuarantineError::DatabaseStoreFailed:
      return "Failed to store information in quarantine database.";
    case VltQuarantineError::StorageStoreFailed:
      return "Failed to store information in quarantine storage.";
    default:
      return "Failed to process message. Error '" + std::to_string(hr) + "' ocured.";
  }
}

std::string VltProcessStatusText(int32_t status) {
  if (status == 0) return std::string();
  if (const StatusRow* row = FindStatus(status)) return row->text;
  return "Failed to process due to error '" + std::to_string(status) + "'.";
}

bool ReasonOfDetectionStatus(int32_t status, int32_t& reason) {
  const StatusRow* row = FindStatus(status);
  if (row == nullptr || row->reason == 0) return false;
  reason = row->reason;
  return true;
}

std::string NewCommitToken() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  char text[2 * sizeof bytes + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

bool IsValidCommitToken(const std::string& token) {
  if (token.size() > kMaxCommitTokenChars) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'))
      return false;
  return true;
}
