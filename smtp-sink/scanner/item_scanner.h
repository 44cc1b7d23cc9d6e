#pragma once
// The item scanners: what the scan client sees of one object of a mail (a
// body, an attachment, an embedded OLE object or message). NVItemScanner
// implements the scan request interface SM_CONTEXT_IF (name, flags, option
// text, the content streamed out, cleaned content streamed back, the
// verdict) and NVMessageItem, the message-side view (input and output
// content, remove, replace); NVPartScanner is the item of one MIME part, so
// removing and replacing act on that part of its message.
//
// Texts are UTF-8. An item borrows its input content, the message
// properties, the direction's settings and its message; all outlive it. An
// item lives on the stack of the thread scanning the mail and is in at most
// one scan at a time; nothing here takes a lock.
//
// Scanning (ScanObjectWithRescan) goes through a ScanRoute: the scan call
// (the scan client's zbsm_ScanContent unless a test or fuzz target gives its
// own), the rescan limits and the mail's deadline. A scan that the client
// could not make (no server, the connection broke mid-scan, or no room to
// hand the object over) is repeated
// after a wait on the stop event, at most RescanSettings::MaxRescans times and never past the
// deadline; when either runs out, or the stop event is set during the wait or
// the scan, the verdict is "retry later" and the mail is deferred. Any other
// failure of the scan call, and an exception in it, is a scan error (-1),
// never clean; only the scan-error table's explicit pass (S_FALSE with
// result::kPassedUnscanned) lets the object through unscanned.
#include <cstdint>
#include <string>
#include <vector>

#include "mime/message.h"
#include "platform/kobj/kobj.h"
#include "scan-client/filetype/attachment_decision.h"
#include "scan-client/manager/sm_context.h"
#include "smtp-sink/scanner/part_walk.h"
#include "smtp-sink/settings/records.h"
#include "standins/typerec/typerec.h"

namespace velmoran::smtpsink {

// Kinds of items.
enum AttachmentKind : int {
  kItemAttachment = 0,
  kItemMessageBody = 1,
  kItemOleObject = 2,
  kItemEmbeddedMessage = 3,
};

// Verdicts of one scanned object: the scan client's result codes.
namespace verdict = scanclient::result;

// Objects of at most this many bytes are not scanned.
constexpr uint32_t kSmallestScannedObject = 16;
// Bytes NewStream reserves for the returned content of an input of this
// size: the smallest multiple of 1024 not below the input plus 256.
constexpr uint32_t NewStreamReserve(uint32_t inputBytes) { return (inputBytes + 1279) / 1024 * 1024; }
// The most content a scan server may send back for an object of
// `inputBytes` (cleaned content is about the object's size): more fails the
// write, and the scan is a failed one.
constexpr uint64_t MaxReturnedBytes(uint32_t inputBytes) { return 2ull * inputBytes + (1u << 20); }

// The scan client's scan call (zbsm_ScanContent's form).
using ScanCall = HRESULT (*)(scanclient::SM_CONTEXT_IF* context, HANDLE stopEvent, int32_t* result, std::string* text);

// How the objects of one mail are scanned.
struct ScanRoute {
  ScanCall call = nullptr;  // null: the scan client
  RescanSettings rescan;
  uint64_t deadline = 0;  // on the clock of platform/timers
};

struct NVMsgProperties;

// The first member of every item scanner.
struct ScanItem {
  int kind = kItemAttachment;
  std::string objectName;
  NVMsgProperties* properties = nullptr;
  std::string resultText;
  std::string reasonText;
  std::string actionText;
  uint32_t size = 0;
  std::string sizeText;
};

// The message-side view of an item.
class NVMessageItem {
 public:
  virtual ~NVMessageItem() = default;
  virtual const mime::CMfcString* GetInputContent() = 0;
  virtual mime::CMfcString* GetOutputContent() = 0;
  virtual void MarkRemoved() = 0;
  virtual void MarkReplaced() = 0;
};

class NVItemScanner : public NVMessageItem, public scanclient::SM_CONTEXT_IF {
 public:
  NVItemScanner(int kind, std::string objectName, NVMsgProperties* properties, const DirectionSettings* settings,
                bool stopAtCreation);

  // SM_CONTEXT_IF.
  const char* GetObjectName() override;
  const char* GetLogName() override;
  const char* GetContextText() override;
  uint32_t GetScanFlags(uint32_t* value1, uint32_t* value2) override;
  const char* GetScanOptions() override;
  HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) override;
  HRESULT NewStream() override;
  HRESULT WriteStream(uint32_t offset, const void* data, uint32_t size, uint32_t* written) override;
  // Decides whether the verdict asks for the mail's copy (the direction's
  // quarantine settings and exclusions) and records the wish
  // (m_wantQuarantine); it changes nothing else.
  void Quarantine(int32_t result, const char* text, const char* server) override;
  void SetInteractionData(const char* server) override;

  // NVMessageItem.
  const mime::CMfcString* GetInputContent() override { return m_input; }
  mime::CMfcString* GetOutputContent() override { return &m_output; }
  void MarkRemoved() override { m_changedFlag = true; }
  void MarkReplaced() override { m_changedFlag = true; }

  // The object goes to the engines with line feeds alone as line ends and
  // its last line ended: the form the engines' own mail parsing gives a
  // part the mail carries line by line, so that the whole-mail scan under
  // the walk finds it in their clean cache instead of scanning it again.
  // What the mail carries and the walk reports is unchanged. Only for a text
  // no client saves as a file (WalkPart::GoesInLineForm): the added line
  // end would hide a file from a hash.
  void SendLineForm();

  // The verdict of the object; `retryLater` is set when the mail is to be
  // deferred (the verdict is then kError and means nothing).
  int ScanObjectWithRescan(HANDLE stopEvent, bool clear, const ScanRoute& route, bool& retryLater);
  // The real-type record, recognised at most once; null when recognition
  // failed (m_realTypeStatus then says how).
  const typerec::FTR_RESULT* GetRealType();

  // A verdict's wish for the mail's copy: the reason and its details.
  struct QuarantineWish {
    int reason;
    std::string details;
  };

  ScanItem m_item;
  // The wishes the object's verdicts recorded, in order; the message
  // scanner takes them after the scan.
  std::vector<QuarantineWish> m_wantQuarantine;
  bool m_infected = false;
  const DirectionSettings* m_settings;
  bool m_stopAtCreation;
  const mime::CMfcString* m_input = nullptr;
  // What the engines read when it differs from m_input (SendLineForm).
  mime::CMfcString m_sent;
  bool m_sendsOther = false;
  mime::CMfcString m_output;
  bool m_changedFlag = false;
  bool m_compound = false;
  // The object is the whole mail as received (a mail kept whole): its one
  // request asks for the engines' own mail, archive and encoding parsing
  // too, so that it also stands for the whole-mail scan under the walk.
  bool m_wholeMail = false;
  std::string m_options;
  typerec::FTR_RESULT m_realType{};
  bool m_realTypeFailed = false;
  bool m_realTypeDone = false;
  int32_t m_realTypeStatus = scanclient::kFtrNotRecognised;  // the recogniser's answer once done
};

// The item of one part of a message: part `partIndex` of `message`, or the
// part a walk found (part_walk.h). Removing and replacing act on that part.
class NVPartScanner : public NVItemScanner {
 public:
  NVPartScanner(int kind, std::string objectName, NVMsgProperties* properties, const DirectionSettings* settings,
                bool stopAtCreation, const mime::CMfcString* input, mime::CMfcMessage* message, int partIndex,
                bool compound);
  NVPartScanner(int kind, std::string objectName, NVMsgProperties* properties, const DirectionSettings* settings,
                bool stopAtCreation, const mime::CMfcString* input, const WalkPart& part, bool compound);

  void MarkRemoved() override;
  void MarkReplaced() override;

  WalkPart m_part;
  bool m_removed = false;
};

// The option text of an object under the settings (the scan client puts
// its own words in front); and those of a whole mail scanned as one object:
// the same words with the parsing of scanclient::WholeMailOptions.
std::string BuildScanOptions(const DirectionSettings& settings);
std::string BuildWholeObjectOptions(const DirectionSettings& settings);

// The item of the whole-mail scan under the part walk: the mail's text,
// virus checking without disinfection, the option words of
// scanclient::WholeMailOptions (the engines' own mail, archive and encoding
// parsing). It never changes or quarantines anything itself: the message
// scanner weighs its verdict against the walk's.
class NVWholeMailScanner : public NVItemScanner {
 public:
  // `text` (the whole mail) is borrowed.
  NVWholeMailScanner(const mime::CMfcString* text, NVMsgProperties* properties, const DirectionSettings* settings);

  uint32_t GetScanFlags(uint32_t* value1, uint32_t* value2) override;
  const char* GetScanOptions() override;
  void Quarantine(int32_t result, const char* text, const char* server) override;
  mime::CMfcString* GetOutputContent() override { return nullptr; }
};

}  // namespace velmoran::smtpsink
