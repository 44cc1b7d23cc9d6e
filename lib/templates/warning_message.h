#pragma once
// Warning and notification templates: administrators write texts with
// variables such as $NAME-OF-SENDER or $NAMES-OF-VIRUSES, and these
// functions fill them in.
//
// - MakeWarningMessage expands a template for a whole message and a list of
//   detected objects; "$REPORT-BEGIN" ... "$REPORT-END" marks a block that
//   is repeated once per object with that object's values.
// - MakeWarningMessageWithInfo expands a template for one object and
//   appends machine-readable lines ending in "CheckSum=" + the CRC-32
//   (initial value 0) of all bytes before that line.
//
// Variables are matched in table order without regard to ASCII case over
// their own length, so "$TYPEWRITER" reads as $TYPE followed by "WRITER";
// only the block end "$REPORT-END" is searched with regard to case. A value
// that is missing falls back on the process's localised texts 1001, 1002,
// 1004 and 1005 (foundation/text/loaded_texts.h).
//
// Text is UTF-8; lengths count characters. Ownership: a
// WarningMessageInfoList owns the objects added to it. Locking: every list
// operation, and each whole expansion's walk of the list, holds the list's
// own lock; nothing else is shared.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/findings/finding_kind.h"
#include "foundation/sync/sync.h"

// Localised texts the templates fall back on.
constexpr uint32_t kTextNone = 1001;             // $SUBJECT, unknown size, missing quarantine id
constexpr uint32_t kTextUnknown = 1002;          // missing file name, message, action; $PXS-NAME
constexpr uint32_t kTextReleasedAction = 1003;   // the action of a released attachment; a quarantine id still unknown
constexpr uint32_t kTextUnknownSender = 1004;    // $NAME-OF-SENDER
constexpr uint32_t kTextUnknownRecipient = 1005; // $NAME-OF-RECIPIENT

// Bounds of the expansions: the mail's sender, recipient and subject texts
// in both, so that a generated mail's subject stays within what every MTA
// takes whatever the mail's own subject; the whole text of one object's.
constexpr size_t kWarningFieldMaxChars = 256;   // sender, recipient, subject
constexpr size_t kWarningTextMaxChars = 8192;   // the expanded template

// WarningMessageInfo's type: a FindingKind in the low four bits
// (kFindingKindMask), and this flag.
constexpr uint32_t kWarningDisallowedFlag = 0x20;

// One detected or quarantined object.
class WarningMessageInfo {
 public:
  // Fills every field; a null file name, message or action becomes text
  // 1002, a null quarantine id text 1001, a null server the empty text.
  void set(const char* fileName, const char* message, const char* action, const char* quarantineId,
           uint32_t fileSize, const char* server, uint32_t type);

  const std::string& getFileName() const { return m_fileName; }
  const std::string& getMessage() const { return m_message; }
  const std::string& getAction() const { return m_action; }
  const std::string& getQuarantineId() const { return m_quarantineId; }
  const std::string& getServer() const { return m_server; }
  uint32_t getFileSize() const { return m_fileSize; }
  uint32_t getType() const { return m_type; }

 private:
  std::string m_fileName;
  std::string m_message;
  std::string m_action;
  std::string m_quarantineId;
  std::string m_server;
  uint32_t m_fileSize = 0;
  uint32_t m_type = velmoran::kFindingInfection;
};

class WarningMessageInfoList {
 public:
  using EntryFunction = void (*)(const WarningMessageInfo& object, std::string& text, void* context);

  WarningMessageInfoList() = default;
  WarningMessageInfoList(const WarningMessageInfoList&) = delete;
  WarningMessageInfoList& operator=(const WarningMessageInfoList&) = delete;

  // Appends the object and counts its kind; false for a null object.
  bool add(std::unique_ptr<WarningMessageInfo> object);
  void clear();
  // Calls function(object, text, context) for every object in insertion
  // order, under the list's lock.
  void forEach(EntryFunction function, std::string& text, void* context);

  void setServerName(const std::string& name);
  std::string getServerName();
  std::string getLastInfection();
  uint32_t getInfections();
  uint32_t getDisallowed();
  uint32_t getSuspicious();
  uint32_t getGrayware();
  size_t size();

 private:
  NvCriticalSection m_lock;
  std::string m_serverName;
  std::string m_lastInfection;
  std::vector<std::unique_ptr<WarningMessageInfo>> m_objects;
  uint32_t m_infections = 0;
  uint32_t m_disallowed = 0;
  uint32_t m_suspicious = 0;
  uint32_t m_grayware = 0;
};

// The kind name of the type's low four bits: "Infection", "Suspicious",
// "Grayware", "Disallowed" or "Unknown".
const char* GetWarningTypeName(uint32_t type);

// Replaces `text` by its expansion for a whole message; sender, recipient
// and subject may be null. Direction 0 is "inbound", any other "outbound".
bool MakeWarningMessage(std::string& text, WarningMessageInfoList& list, uint32_t direction, const char* sender,
                        const char* recipient, const char* subject);

// Expands `tmpl` for one object into `text`, with the trailer lines and the
// checksum; sender, recipient and subject may be null.
bool MakeWarningMessageWithInfo(const std::string& tmpl, std::string& text, const WarningMessageInfo& object,
                                const char* sender, const char* recipient, const char* subject,
                                uint32_t creator);

// Empty for a null source or a maximum of 0; the source when it has at most
// `maximum` characters; otherwise its first `maximum` characters and "...".
void TruncateWithEllipsis(std::string& text, const char* source, size_t maximum);
