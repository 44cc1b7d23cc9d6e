#pragma once
// Quarantine request files: requests that could not reach the quarantine
// manager wait in the folder "VLT_In" of the quarantine working directory
// until the replay commits them; release and reprocess requests of the
// 32-bit protection service wait in "VLT_Out".
//
// A request file is a 32-byte header followed at once by a PBAG record
// (property_bag.h); integers little-endian:
//
//   0   u64  quarantineId (all ones in commit requests)
//   8   u8   processCompleted (notify requests: 1 completion, 0 reason)
//   9   3    zero
//   12  u32  processStatus (notify requests)
//   16  u32  reqType: 0 notify, 8 commit, 16 reprocess, 32 release
//   20  u32  objType: 0x33333333 mail, 0xCCCCCCCC attachment, 0 notify
//   24  u32  zero
//   28  u32  bagSize: 1 to 0x100000; the file is exactly 32 + bagSize bytes
//
// Names begin with "NVAVMSE" and end with ".VLT": the id form
// "NVAVMSE%08X%08X" (release and reprocess), the time form
// "NVAVMSE" YYYYMMDDhhmmss, the low 16 bits of the process id and a counter
// 0..511 in decimal (notify requests), or the name of the attachment's work
// file (commit requests).
//
// Confinement: spool folders are made with mode 0700 and used only when they
// are directories owned by root or an account the quarantine manager admits
// (plat::com::AccessList of its AppID) that others may not write to; the
// same holds for the working directory they lie in. A file is written under
// a temporary name and then linked to its name (never replacing one), so no
// reader sees it half written. The reader opens without
// following links and refuses files that are not regular or not owned by
// its own account (a request is carried out with the reader's rights).
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/quarantine/interface/quarantine_manager.h"
#include "platform/types.h"
#include "quarantine-client/property_bag.h"

constexpr uint32_t kVltRequestHeaderSize = 32;
constexpr uint32_t kMaxVltRequestBagSize = 0x100000;

// Request kinds (reqType).
constexpr uint32_t VLT_REQ_NOTIFY = 0;
constexpr uint32_t VLT_REQ_COMMIT = 8;
constexpr uint32_t VLT_REQ_REPROCESS = 16;
constexpr uint32_t VLT_REQ_RELEASE = 32;

// Object kinds (objType); also the bag types of commit bags.
constexpr uint32_t SPOOL_OBJ_MAIL = 0x33333333;
constexpr uint32_t SPOOL_OBJ_ATTACH = 0xCCCCCCCC;

// Property ids of the request bags.
enum : uint32_t {
  idx_MAIL_OBJECT_ID = 0x1000,
  idx_MAIL_SERVER_ADDRESS = 0x1001,
  idx_MAIL_SENDER_HOST_NAME = 0x1002,
  idx_MAIL_SENDER_HOST_IP = 0x1003,
  idx_MAIL_SENDER = 0x1004,
  idx_MAIL_RECIPIENTS = 0x1005,
  idx_MAIL_SUBJECT = 0x1006,
  idx_MAIL_REASON = 0x1007,
  idx_MAIL_REASON_DETAILS = 0x1008,
  idx_MAIL_SIZE = 0x1009,
  idx_MAIL_STORAGE_PATH = 0x100A,
  idx_MAIL_METADATA = 0x100B,
  idx_MAIL_COMMIT_TOKEN = 0x100C,
  idx_ATTACH_OBJECT_ID = 0x2000,
  idx_ATTACH_REASON = 0x2001,
  idx_ATTACH_REASON_DETAILS = 0x2002,
  idx_ATTACH_SIZE = 0x2003,
  idx_ATTACH_STORAGE_PATH = 0x2004,
  idx_ATTACH_SENDER = 0x2005,
  idx_ATTACH_RECIPIENTS = 0x2006,
  idx_ATTACH_MAILBOX_NAME = 0x2007,
  idx_ATTACH_PARENT_FOLDER = 0x2008,
  idx_ATTACH_METADATA = 0x2009,
  idx_ATTACH_SUBJECT = 0x200A,
  idx_ATTACH_COMMIT_TOKEN = 0x200B,
  idx_ALTERN_RECIPIENTS = 0xFFFF0000,
  idx_OBJECT_STORAGE_PATH = 0xFFFF0001,
};

constexpr const char* kSpoolInFolder = "VLT_In";
constexpr const char* kSpoolOutFolder = "VLT_Out";
constexpr const char* kSpoolProductCode = "NVAVMSE";
constexpr const char* kSpoolExtension = ".VLT";
// Set after an out-spool request was written, to wake its reader.
constexpr const char* kOutSpoolEventName = "65B91F0D-3722-4C5A-8456-0A0C3891820B";

// A bag type other than mail or attachment for a release or reprocess.
constexpr HRESULT kBadMetadataBag = MakeHr(0x80070017u);

struct VltRequestHeader {
  uint64_t quarantineId = 0;
  uint8_t processCompleted = 0;
  uint32_t processStatus = 0;
  uint32_t reqType = 0;
  uint32_t objType = 0;
  uint32_t bagSize = 0;
};

void EncodeVltRequestHeader(const VltRequestHeader& h, uint8_t* out);
VltRequestHeader DecodeVltRequestHeader(const uint8_t* in);

// The name stem (also left in `out`); see the forms above.
std::string MakeSpoolFileName(std::string& out, bool useId, uint64_t id);
// Whether a folder entry is a request file name ("NVAVMSE*.VLT", letters
// compared without regard to case).
bool IsSpoolFileName(const std::string& name);

// Creates the file (never replacing one: an existing name gives 0x80070050)
// with the whole buffer; E_INVALIDARG for a null path or buffer.
HRESULT WriteData2File(const char* path, const void* buffer, uint32_t size);
// The same with several buffers written in order; E_INVALIDARG for a null or
// empty path. Nothing is left behind on failure.
using BufferList = std::vector<std::pair<const void*, size_t>>;
HRESULT WriteBufferListToFile(const char* path, const BufferList& buffers);

// Whether a folder may hold requests or work files: S_OK, E_ACCESSDENIED
// when it is not confined, the system error when it is missing.
HRESULT CheckSpoolFolder(const std::string& dir);
// The spool folder `folder` ("VLT_In", "VLT_Out") inside the working
// directory, created when missing; E_ACCESSDENIED when it or the working
// directory is not confined.
HRESULT PrepareSpoolFolder(const std::string& workingDir, const char* folder, std::string& path);

// Writes header and bag as `name` + ".VLT" into the folder. The bag's error
// flag gives E_OUTOFMEMORY; a bag larger than kMaxVltRequestBagSize, which
// no reader would take, gives HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE).
HRESULT WriteVltRequest(const std::string& folder, const std::string& name, VltRequestHeader header,
                        const CPropertyBag& bag);

// Commit bags from records and back. Reading takes properties in any order,
// skips empty ones and unknown ids, and lets a later occurrence win. The
// commit token is written only when the record has one.
void AttachmentInfoToBag(const VLT_QUARANTINE_ATTACHMENT_INFO& record, CPropertyBag& bag);
void BagToAttachmentInfo(CPropertyBag& bag, VLT_QUARANTINE_ATTACHMENT_INFO& record);
void MailInfoToBag(const VLT_QUARANTINE_MAIL_INFO& record, CPropertyBag& bag);
void BagToMailInfo(CPropertyBag& bag, VLT_QUARANTINE_MAIL_INFO& record);

// A commit request for the record (all-ones id, the record's object kind)
// as `name` + ".VLT" in the folder.
HRESULT WriteCommitRequest(const std::string& folder, const std::string& name,
                           const VLT_QUARANTINE_ATTACHMENT_INFO& record);
HRESULT WriteCommitRequest(const std::string& folder, const std::string& name, const VLT_QUARANTINE_MAIL_INFO& record);

// A release (VLT_REQ_RELEASE) or reprocess (VLT_REQ_REPROCESS) request into
// VLT_Out, named by the id: the item's metadata bag (its type must be mail
// or attachment, else kBadMetadataBag) with the storage path and the
// alternative recipients (when not blank) in front. A request already
// waiting for the item counts as written. Sets the wake-up event when it
// exists.
HRESULT WriteOutSpoolRequest(const std::string& workingDir, uint32_t reqType, uint64_t quarantineId,
                             const void* metaData, uint32_t metaDataSize, const char* storagePath,
                             const char* alternRecipients);

// Reads and checks one request file, failing at the first of: open
// (the system error), header read (0x8007000D), objType (0x8007000D),
// bagSize over 1 MiB (E_OUTOFMEMORY), reqType (0x8007000D), bagSize 0 or
// the file size other than 32 + bagSize (0x8007000D), allocation
// (E_OUTOFMEMORY), bag read (E_FAIL), the bag's own checks (0x8007000D).
// A link, a file that is not regular or one not owned by the account this
// process runs as is refused with E_ACCESSDENIED.
HRESULT loadVLTRequestFile(const char* path, VltRequestHeader& header, CPropertyBag& bag);
// The checks after opening, on an open descriptor.
HRESULT LoadVltRequestFd(int fd, VltRequestHeader& header, CPropertyBag& bag);

// The names of the work files that the requests waiting in VLT_In of
// `workingDir` name, whoever wrote them: each request file's own stem (a
// commit request is named after its work file) and the last component
// (after '/' or '\') of each commit request's storage path, mail or
// attachment. A request that can never be valid (0x8007000D from the
// reader) names nothing. False when one could not be read for another
// reason, or VLT_In is there but not confined: then no work file may be
// taken for unnamed. A missing VLT_In names nothing. Whoever removes work
// files (the sink's start-up sweep, the protection service's cleaner) keeps
// every file named here.
bool SpooledWorkFileNames(const std::string& workingDir, std::set<std::string>& names);
