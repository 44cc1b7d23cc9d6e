#pragma once
// Spam control of one mail: the recipient classes (safe, blocked, other),
// their spam header fields, subject tag and actions, and the whole-message
// spam and virus-outbreak query to the scan server.
//
// - RecipientClasses: who of the mail's envelope recipients is safe,
//   blocked or other (ClassifyRecipients), the spam verdict for the others
//   (setSpamScanningResult), and at the end of the scan each class's own
//   copy with its header fields and action (ProcessRecipientClasses:
//   deliver, forward to the set address, or remove).
// - NVSpamVodScanner: the item the scan client reads for the query: the
//   whole mail text, flags SM_FLAG_SPAM and SM_FLAG_VOD, the option words
//   of BuildSpamOptions; it never changes or quarantines anything itself.
// - The reader of the X-MS-Exchange-Organization-SCL field's value
//   (ReadSclValue), which takes any bytes; the server's answer is read by
//   the scan protocol's result keywords (lib/scan/protocol/result_keywords.h).
//
// Spam levels: -1 means no verdict; a level at or above the direction's
// SpamFilteringLevel is spam. Spam actions (ActionOnSpamMessageTable): 2
// quarantines the mail and removes the recipients, 3 forwards to
// ForwardSpamMessagesToEMailAddress (as 1 when it is empty), 4 removes the
// recipients, 1 and any other value deliver with the header fields.
//
// Texts are UTF-8; the header fields written from them (Subject,
// X-Spam-Status) are made header-safe (HeaderSafe). A RecipientClasses
// record belongs to one mail's scanner and borrows the settings and the
// mail's properties (which give the scanner, the parsed mail and the
// envelope); nothing here takes a lock.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"
#include "smtp-sink/scanner/item_scanner.h"
#include "smtp-sink/settings/records.h"

namespace velmoran::smtpsink {

// Spam actions.
constexpr int kSpamActionDeliver = 1;
constexpr int kSpamActionQuarantine = 2;
constexpr int kSpamActionForward = 3;
constexpr int kSpamActionRemove = 4;

// Classes of a sender or recipient.
constexpr int kClassOther = 0;
constexpr int kClassBlocked = 1;
constexpr int kClassSafe = 2;

// The spam level blocked mail is given.
constexpr int kBlockedSpamLevel = 9;

constexpr char kSclField[] = "X-MS-Exchange-Organization-SCL";

// A signed decimal: leading white space and a sign allowed, digits up to
// the first other character; 0 without digits, bounded to int.
int ReadSclValue(std::string_view value);

// The action of `level`: from the level down to 0, the first table row (in
// table order) of that level; 2, 3 or 4 as it stands, anything else 1. Also
// 1 without settings, with spam control off, a level below the filtering
// level, or an empty table.
int GetSpamAction(int level, const DirectionSettings* settings);

// kClassSafe when the safe list matches, else kClassBlocked when the block
// list matches, else kClassOther (also without settings, with spam control
// off, or for an empty address).
int ClassifySender(const std::string& sender, const DirectionSettings* settings);
int ClassifyRecipient(const std::string& recipient, const DirectionSettings* settings);

// The options of the query: outbreak detection, query only, with `spam`
// the heuristics, the threshold and the spam tests' report; the reference
// id always.
std::string BuildSpamOptions(const DirectionSettings& settings, bool spam, bool outbreak, bool queryOnly);

struct NVMsgProperties;

class RecipientClasses {
 public:
  // All fields to their defaults, the lists emptied.
  void Reset();
  void ClassifyRecipients(const DirectionSettings* settings, NVMsgProperties* properties);

  int GetTotalCount() const;
  // Recipients left to be checked for spam: total minus safe minus blocked
  // (all safe when the sender is); the total itself when it is 0 or less.
  int GetOtherCount() const;
  bool AllRecipientsSafe() const;
  bool SpamProcessingApplies() const;
  // Spam action 2 applies to the other or to the blocked recipients.
  bool SpamBlocksDelivery() const;

  // The verdict for the other recipients, their summary text and action;
  // quarantines spam and blocked mail as the actions say.
  void setSpamScanningResult(int level, std::string databaseVersion, std::string tests, std::string refId);
  // Each class its copy; kScanDeliver for the remaining mail or kScanStop.
  int ProcessRecipientClasses(bool& changed);
  void SetSpamHeaders(bool isSpam, int level, const std::string& text);

  const DirectionSettings* settings = nullptr;
  NVMsgProperties* properties = nullptr;
  std::vector<size_t> safe;     // indexes into the envelope's recipients
  std::vector<size_t> blocked;  // as safe
  int senderClass = kClassOther;
  int blockedAction = kSpamActionDeliver;
  int blockedLevel = kBlockedSpamLevel;
  int otherAction = kSpamActionDeliver;
  int otherLevel = -1;
  bool otherIsSpam = false;
  std::string databaseVersion;
  std::string spamTests;
  std::string refId;
  std::string statusText;
  std::string untaggedSubject;
  bool subjectTagged = false;

 private:
  bool SpamControlOn() const;
  mime::CMfcMessage* Message() const;
};

// Replaces the first field named `name` (without regard to case) or
// appends one; nothing for a null message or an empty name.
void SetHeaderField(mime::CMfcMessage* message, const char* name, const std::string& value);

class NVSpamVodScanner : public NVItemScanner {
 public:
  // `text` (the whole mail) is borrowed.
  NVSpamVodScanner(const mime::CMfcString* text, NVMsgProperties* properties, const DirectionSettings* settings,
                   bool spam, bool outbreak);

  uint32_t GetScanFlags(uint32_t* value1, uint32_t* value2) override;
  const char* GetScanOptions() override;
  void Quarantine(int32_t result, const char* text, const char* server) override;
  mime::CMfcString* GetOutputContent() override { return nullptr; }

 private:
  bool m_spam;
  bool m_outbreak;
};

}  // namespace velmoran::smtpsink
