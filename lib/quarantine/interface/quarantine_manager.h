#pragma once
// The quarantine manager's interface IFQuarantineManager, the two records
// its callers fill, and the codes that cross it: quarantine reasons,
// processing statuses and the manager's errors.
//
// Texts in the records are UTF-8 (UTF-16LE only on the wire); an empty text
// stands for a null one. metaData is opaque bytes that the manager keeps and
// hands back on release or reprocess. Records are plain values owned by the
// caller; the interface's operations may run on several threads at once.
//
// commitToken makes a commit idempotent: the client gives each item a token
// of its own (NewCommitToken) and keeps it with the item (in its spool file
// too), so a commit repeated after a lost reply, a retry or a replay
// answers the id of the item already stored instead of storing it again.
// Empty: no token (every commit stores). At most kMaxCommitTokenChars
// characters of [0-9A-Za-z_-]; any other token is refused (WrongParameters).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/types.h"

// The class, its interface, application and type library.
constexpr plat::com::CLSID CLSID_FQuarantineManager = plat::com::MakeGuid("{44A40492-41D7-4E66-AF17-FE4347EAFDBF}");
constexpr plat::com::IID IID_IFQuarantineManager = plat::com::MakeGuid("{BE34E0A9-18CA-4465-917B-015F1A7F6556}");
constexpr plat::com::GUID APPID_vlt = plat::com::MakeGuid("{5404E0DD-1BF2-42E7-8E3B-A1F210D05AAD}");
constexpr plat::com::GUID LIBID_vltLib = plat::com::MakeGuid("{A938F577-3FAE-4DA6-A5A6-EB351DC50FC0}");

enum QuarantineReason : int32_t {
  ScanFailure = 100,
  Infected = 200,
  Suspicious = 300,
  Disallowed = 400,
  BannedContent = 410,
  Spam = 500,
  Unsafe = 600,
  Grayware = 700,
};

// Results of QuarantineMail and QuarantineAttachment.
namespace VltQuarantineError {
constexpr HRESULT WrongParameters = MakeHr(0x80040200u);
constexpr HRESULT DatabaseUnavailable = MakeHr(0x80040201u);
constexpr HRESULT WrongCredentials = MakeHr(0x80040202u);
constexpr HRESULT DatabaseStoreFailed = MakeHr(0x80040203u);
constexpr HRESULT StorageStoreFailed = MakeHr(0x80040204u);
}  // namespace VltQuarantineError

// The processStatus argument: 0 for success, or one of these.
namespace VltProcessStatus {
constexpr int32_t CannotBeScanned = static_cast<int32_t>(0x80040330u);
constexpr int32_t CannotBeDelivered = static_cast<int32_t>(0x80040331u);
constexpr int32_t StillToBeQuarantined = static_cast<int32_t>(0x80040332u);
constexpr int32_t SourceFileNotFound = static_cast<int32_t>(0x80040333u);
constexpr int32_t MetaInfoBroken = static_cast<int32_t>(0x80040334u);
constexpr int32_t InternalError = static_cast<int32_t>(0x80040335u);
constexpr int32_t IsInfected = static_cast<int32_t>(0x80040336u);
constexpr int32_t IsSuspicious = static_cast<int32_t>(0x80040337u);
constexpr int32_t HasDisallowedContent = static_cast<int32_t>(0x80040338u);
constexpr int32_t IsSpam = static_cast<int32_t>(0x80040339u);
constexpr int32_t IsUnsafe = static_cast<int32_t>(0x80040340u);
constexpr int32_t HasBannedContent = static_cast<int32_t>(0x80040341u);
constexpr int32_t IsGrayware = static_cast<int32_t>(0x80040342u);
}  // namespace VltProcessStatus

constexpr size_t kMaxCommitTokenChars = 64;

struct VLT_QUARANTINE_MAIL_INFO {
  std::string objectId;
  std::string serverAddress;
  std::string senderHostName;
  std::string senderHostIp;
  std::string sender;
  std::string recipients;
  std::string subject;
  int32_t reason = 0;
  int32_t messageSize = 0;
  std::string reasonDetails;
  std::string storagePath;
  std::vector<uint8_t> metaData;
  std::string commitToken;
  bool operator==(const VLT_QUARANTINE_MAIL_INFO&) const = default;
};

struct VLT_QUARANTINE_ATTACHMENT_INFO {
  std::string objectId;
  int32_t reason = 0;
  std::string reasonDetails;
  int32_t attachmentSize = 0;
  std::string storagePath;
  std::string sender;
  std::string recipients;
  std::string subject;
  std::string mailBoxName;
  std::string parentFolder;
  std::vector<uint8_t> metaData;
  std::string commitToken;
  bool operator==(const VLT_QUARANTINE_ATTACHMENT_INFO&) const = default;
};

class IFQuarantineManager {
 public:
  // Method slots (after the seven of the dispatch interface).
  static constexpr uint32_t kSlotQuarantineMail = 7;
  static constexpr uint32_t kSlotQuarantineAttachment = 8;
  static constexpr uint32_t kSlotProcessQuarantinedItemCompleted = 9;
  static constexpr uint32_t kSlotUpdateQuarantinedItemReason = 10;

  virtual ~IFQuarantineManager() = default;
  // The record may be null (the manager answers WrongParameters).
  virtual HRESULT QuarantineMail(const VLT_QUARANTINE_MAIL_INFO* MailInfo, int64_t* quarantineId) = 0;
  virtual HRESULT QuarantineAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO* AttachmentInfo,
                                       int64_t* quarantineId) = 0;
  virtual HRESULT ProcessQuarantinedItemCompleted(int64_t quarantineId, int32_t processStatus,
                                                  const std::string& reasonDetails) = 0;
  virtual HRESULT UpdateQuarantinedItemReason(int64_t quarantineId, int32_t processStatus,
                                              const std::string& reasonDetails) = 0;
};

// A new commit token: 128 random bits in 32 lower-case hex digits.
std::string NewCommitToken();
// Whether a token may be stored (empty counts as valid: no token).
bool IsValidCommitToken(const std::string& token);

// The action-log text of a QuarantineMail/QuarantineAttachment result.
std::string VltQuarantineErrorText(HRESULT hr);
// The text of a processing status ("" for success).
std::string VltProcessStatusText(int32_t status);
// The reason code a detection status stands for; false for the statuses
// that are not detections.
bool ReasonOfDetectionStatus(int32_t status, int32_t& reason);
