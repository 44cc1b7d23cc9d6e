#pragma once
// The container layer of the scan framework: what the scan server's framework
// operations call to open objects, walk containers and read members.
//
// An object is opened from its bytes (an IByteSource; never a path) with a
// kind mask and the request's ScanBudget. It comes back as
//   - a plain object (packet type 0),
//   - an archive (libarchive: zip, 7z, rar, rar5, tar, cab, lha, iso9660,
//     cpio, ar, and single gzip/bzip2/xz/lzma streams), or
//   - a mail object (packet type 10, our MIME library): a message, a part of
//     one, or a text holding uuencoded or BinHex blocks.
// A container lists its members one after the other (FirstMember, NextMember,
// EndMembers); the member the listing stands at is produced (unpacked,
// decoded) while it is listed, so its record carries the bytes it really
// produced, and OpenMember() gives those bytes as a new object that is opened
// the same way (nesting). Mail members are the message header, each part
// header, each decoded part body and each decoded uu/xx/BinHex block; an
// embedded message is a member that opens as a mail object.
//
// Errors use the framework's numbering (FmError) and texts (FmErrorText).
// Names of members come from outside: they are only ever text in records,
// never handles or paths; OpenMember takes the member the listing stands at.
//
// Ownership: the caller owns every object it is given; a member object owns
// its bytes and may outlive its container. Every object refers to the budget
// it was opened with, which must outlive it. Exceptions thrown by a source
// pass through once the layer has released what it held; nothing stays open
// and no work file remains (work files have no name).
// Threads: one object is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standins/scanfw/containers/budget.h"
#include "standins/scanfw/containers/byte_source.h"

namespace velmoran::containers {
namespace detail {
struct MemberBytes;
}

// ---- errors ----------------------------------------------------------------

enum FmError : uint32_t {
  kFmOk = 0,
  kFmCannotOpen = 1,
  kFmCannotOpenArchive = 2,
  kFmNoMemory = 3,
  kFmOpening = 4,
  kFmNoHandles = 5,
  kFmIo = 6,
  kFmCorrupted = 17,          // the archive is damaged
  kFmNoMoreFiles = 18,        // the listing reached its end
  kFmNotFound = 19,
  kFmMemberCorrupted = 20,    // a member's data cannot be unpacked
  kFmInvalidHandle = 21,
  kFmOffset = 22,
  kFmEncrypted = 23,          // password-protected
  kFmBadArgument = 24,
  kFmReadOnly = 25,
  kFmInappropriate = 32,      // the operation does not apply to this object
  kFmNotImplemented = 41,     // read-write open of a container, unsupported method
  kFmMultivolume = 42,        // one part of a multivolume set
  kFmInternal = 121,
  kFmUnknown = 65535,
};
// The framework's text of an error code ("Unknown error" for others).
const char* FmErrorText(uint32_t code);

// ---- kinds -------------------------------------------------------------------

// Packet types of opened objects.
enum PacketType : uint32_t {
  kPacketPlain = 0,
  kPacketZip = 1,
  kPacket7z = 2,
  kPacketRar = 3,  // rar and rar5
  kPacketTar = 4,
  kPacketCompressed = 5,  // one gzip, bzip2, xz or lzma stream
  kPacketCab = 6,
  kPacketLha = 7,
  kPacketIso9660 = 8,
  kPacketCpio = 9,
  kPacketMail = 10,
  kPacketAr = 11,
};

// Kind bits of the open mask: a set bit keeps that kind from being opened as
// a container (it is opened as a plain object instead).
enum KindBit : uint32_t {
  kKindZip = 0x001,
  kKind7z = 0x002,
  kKindRar = 0x004,
  kKindTar = 0x008,
  kKindCompressed = 0x010,
  kKindCab = 0x020,
  kKindLha = 0x040,
  kKindIso9660 = 0x080,
  kKindMail = 0x100,
  kKindCpio = 0x200,
  kKindAr = 0x400,
};
constexpr uint32_t kMaskNone = 0;            // every kind is opened
constexpr uint32_t kMaskAll = 0xFFFFFFFFu;   // nothing is opened as a container
// The kind bit of a packet type (0 for plain).
uint32_t KindBitOf(uint32_t packetType);

// ---- records -------------------------------------------------------------------

// Longest member name kept; a longer one is cut to this length (it stays
// longer than any name limit the server applies).
constexpr size_t kMaxMemberName = 4096;

struct MemberRecord {
  std::string name;          // the container's name for it (text only)
  bool directory = false;
  int64_t packedSize = -1;   // bytes it takes in its container, -1 unknown
  int64_t unpackedSize = 0;  // bytes produced (acceptable size + 1 when cut)
  BudgetStop limit = BudgetStop::kNone;  // the budget limit that cut it off
  uint32_t error = kFmOk;    // why it cannot be opened (23, 41, 20), else 0
};

// Mail attribute flags.
constexpr uint32_t kMailMessageHeader = 0x001;
constexpr uint32_t kMailPartHeader = 0x002;
constexpr uint32_t kMailAttachment = 0x004;
constexpr uint32_t kMailPartial = 0x010;
constexpr uint32_t kMailDecodeFailed = 0x100;
constexpr uint32_t kMailMalformed = 0x200;

// Query kind 3: what the mail says about an object from a mail.
struct MailAttributes {
  uint32_t flags = 0;
  std::string messageId;
  std::string subject;
  std::string attachmentName;
};

// Query kind 6: header problems of a message.
enum HeaderProblem : uint32_t {
  kConflictingContentTypes = 1,
  kConflictingDispositions = 2,
  kConflictingAttachmentNames = 3,
  kConflictingEncodings = 4,
  kConflictingBoundaries = 5,
  kMalformedField = 6,
  kTooLongField = 7,
};
struct HeaderCheck {
  std::vector<uint32_t> problems;  // one HeaderProblem per anomaly, in order found
  std::string text;                // what the last anomaly was
};

struct OpenOptions {
  bool writable = false;     // containers are read-only: 41 when set for one
  uint32_t kindMask = kMaskNone;
};

// ---- objects -------------------------------------------------------------------

class Object {
 public:
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  uint32_t PacketType() const { return m_packetType; }
  uint32_t Depth() const { return m_depth; }  // 0 for a top-level object
  const std::string& Name() const { return m_name; }
  int64_t Size() const;

  // The object's bytes (for a container: the container itself), through a
  // cursor of this object.
  bool Read(void* buffer, uint32_t size, uint32_t* done);
  int64_t Seek(int64_t offset, int origin);  // origin 0, 1, 2; -1 on failure
  int64_t Position() const { return m_cursor; }

  // The listing. FirstMember starts it (again); both give false at the end
  // (LastError 18) and when the container breaks (17) or the budget stops
  // it (LastError 18, budget Stopped() set). A plain object has no members.
  virtual bool FirstMember(MemberRecord* record);
  virtual bool NextMember(MemberRecord* record);
  virtual void EndMembers();
  // The member the listing stands at, opened with the same rules as Open();
  // null with LastError (19 when the listing stands at none, the record's
  // error for a member that cannot be produced, 41 for a writable open).
  std::unique_ptr<Object> OpenMember(const OpenOptions& options);

  // Query kind 3; false (32) for an object that is not from a mail.
  bool QueryMailAttributes(MailAttributes* out);
  // Query kind 6; false (32) for an object that is not a message.
  virtual bool QueryHeaderCheck(HeaderCheck* out);

  uint32_t LastError() const { return m_error; }
  uint32_t ExtendedError() const { return m_extended; }

 protected:
  Object(std::shared_ptr<IByteSource> bytes, std::string name, uint32_t packetType, uint32_t depth,
         ScanBudget& budget);
  void Fail(uint32_t error, uint32_t extended = 0) {
    m_error = error;
    m_extended = extended;
  }
  // Implemented by containers: the member the listing stands at (its bytes,
  // record and what opening it must know); false with LastError when none.
  virtual bool CurrentMember(detail::MemberBytes* out);

  std::shared_ptr<IByteSource> m_bytes;
  std::string m_name;
  uint32_t m_packetType;
  uint32_t m_depth;
  ScanBudget& m_budget;
  std::optional<MailAttributes> m_mail;
  int64_t m_cursor = 0;
  uint32_t m_error = kFmOk;
  uint32_t m_extended = 0;

  friend struct OpenAccess;
};

struct OpenResult {
  std::unique_ptr<Object> object;  // null on failure
  uint32_t error = kFmOk;
  uint32_t extended = 0;
};

// Opens the request's top-level object named `name` (the name is kept as
// text, never opened). The budget learns the object's size here.
OpenResult Open(std::shared_ptr<IByteSource> bytes, const std::string& name, const OpenOptions& options,
                ScanBudget& budget);

}  // namespace velmoran::containers
