#pragma once
// NVMessageScanner: scans one SMTP mail from start to end for the routing
// sink. It walks the parts last first (ScanParts), hands bodies and
// attachments to their processing (processBody, processAttachment: virus
// information, nested messages, stripping, scanning), turns each verdict
// into the actions the direction's settings ask for (HandleThreat), keeps
// the mail's reason, quarantine id and scan results, and answers one action:
// kScanDeliver (with the changed content to be written back when `changed`
// is set), kScanStop, or kScanRetryLater (the mail is to be deferred: it
// could not be scanned in time, the stop event came, or a stopped mail could
// not be quarantined).
//
// Quarantine: four acts on one road. An object's verdict decides whether
// it asks for the mail's copy and records that on the item (the scan
// client's Quarantine callback, item_scanner.h); the walk takes it after the
// scan and records the wish for the mail (quarantineMessage: asked for or
// not, and the highest-ranked reason with its details); after the walk the
// copy is made once (MakeWantedCopy, MakeCopy) by the quarantine wrapper,
// which quarantines the whole mail as the routing sink holds it, with that
// reason. Alerts and results that name the quarantine id meanwhile get it
// then.
//
// Readings: where a header block gives a content field twice with
// different words (CheckReadings), readers differ in what they open; the
// malformed-mail action stops such a mail, or both readings are walked.
//
// Nesting: embedded messages are walked with the same scanner, one level
// deeper, and multiparts inside a multipart in place, one compound level
// deeper. Past the Security settings' limit the mail gets their action
// (stop and quarantine, or pass); a mail that goes on is walked on, up to a
// depth of kMaxNestingDepth and a compound level of kMaxCompoundLevel, so
// the walk's own depth is bounded.
//
// Every leaf reaches the scan decoded: a body without a Content-Type by its
// transfer encoding, the uuencoded, xxencoded and BinHex blocks of a text
// (of a preamble or an epilogue too, and BinHex sent as an attachment) as
// files of their own; a part typed as a whole mail (message/rfc822,
// message/global, message/news, the first piece of a partial mail) is
// walked as one, and so are a multipart sent in a transfer encoding,
// decoded, and the entity an opaque-signed S/MIME part carries; a part whose
// body lenient readers decode otherwise (an encoding by an unknown name,
// base64 with junk lines: mime/decodings.h) is scanned in each such decoding
// too. Each container is listed once (part_walk.h), so
// the walk is linear in the mail, and the parts of an attached message count
// against the part budget of the mail that carries it. The scan server
// sees only the objects the walk sends (it opens the mails and archives
// inside them), so a part no walk reaches (past the hard caps, or what a
// parse limit left out: UnwalkedRest) is never delivered: the mail is
// stopped and quarantined, whatever the nesting action says.
//
// Under the walk (whole_mail_scan.cpp): after it, the whole mail goes once
// to the engines with their own mail, archive and encoding parsing
// (NVWholeMailScanner): as it would leave when it goes on, as received when
// the walk stopped it for anything but an infection, not at all when the
// walk stopped it for one. A detection there (in a mail that goes on: what
// the walk left in it) stops the mail, quarantined whole whatever the
// settings say, with alert kUnexplainedDetection. A failed whole-mail scan
// is a failed scan of the mail, a deferral a deferral; neither is ever a
// pass. It goes as the mail stands, whatever the walk found its header block
// and body to be; only a mail no larger than kSmallestScannedObject is not
// sent.
//
// Texts are UTF-8. The scanner borrows the parsed message, the settings
// record, the summary, the mail-message information and the quarantine
// wrapper; all outlive it. One scanner belongs to one thread.
//
// Spam control (spam_control.h): before the walk, trusted senders and
// recipients skip the scan and the recipients are classed safe, blocked or
// other; after it, the whole mail goes to the spam and outbreak query; at
// the end each recipient class gets its copy, header fields and action.
//
// Warnings (createWarnings) tell the sender and the recipients about the
// results, with the templates of the category that caused them: the sender
// by a notification mail through the quarantine wrapper, or inside the mail
// when he is its only recipient; the recipients by a warning message that
// carries the mail (or replaces it when stopped, and is delivered instead).
// A replaced mail is owned by the scanner until TakeReplacement. The sink's
// own notifications (ownMail) get no warnings: what is found in one stops
// it, so a notification never sets off another.
//
// Content filtering (CheckForDisallowedContent) matches the text of every
// message the walk reaches (the mail, its attached messages and TNEF
// bodies; every text part wherever it nests in a multipart) against the
// direction's keyword lists: the body first, then the subject of the mail
// (or of its TNEF body) only when no body matched. AddDisclaimer appends the outbound disclaimer to the body
// of the top-level message or of its TNEF body.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mime/message.h"
#include "platform/kobj/kobj.h"
#include "scan-client/manager/scan_result_list.h"
#include "smtp-sink/message/mail_msg_info.h"
#include "smtp-sink/scanner/item_scanner.h"
#include "smtp-sink/scanner/quarantine_wrap_interface.h"
#include "smtp-sink/scanner/spam_control.h"
#include "smtp-sink/settings/records.h"

namespace velmoran::smtpsink {

// The scanner's answers.
constexpr int kScanDeliver = 0;
constexpr int kScanStop = 2;
constexpr int kScanRetryLater = 3;

// Hard caps of the nesting test, whatever the settings say.
constexpr int kMaxNestingDepth = 32;
constexpr int kMaxCompoundLevel = 3 * kMaxNestingDepth;
// Parts of at most this many (encoded) bytes are never walked as messages.
constexpr uint32_t kSmallestNestedMessage = 64;
// Characters of an attachment name that are kept (its end).
constexpr size_t kAttachmentNameMaxChars = 512;
constexpr char kNamelessAttachment[] = "nameless_attachment";
constexpr char kDefaultReplacementName[] = "Attachment_Information.txt";

// The texts of the mail and links every item reads.
class ScannerSupportInterface;
struct NVMsgProperties {
  bool reprocess = false;
  int direction = 1;
  // The client is the organisation's own (none, loopback, or an intranet
  // host): only then are its SCL field and a trusted sender believed.
  bool clientInternal = false;
  std::string messageId;
  std::string sender;
  std::string recipientsText;
  std::string subject;
  std::string serverInfo;
  ScannerSupportInterface* scanner = nullptr;
  MailMsgInfo* messageInfo = nullptr;
  bool hasDisclaimer = false;
  std::string tnefCorrelator;
};

class ScannerSupportInterface {
 public:
  virtual ~ScannerSupportInterface() = default;
  virtual mime::CMfcMessage* GetMimeMessage() = 0;
  virtual IMailMsgProperties* GetMailMsg() = 0;
  virtual void quarantineMessage(int reason, const std::string& details, bool quarantine) = 0;
};

// What the routing sink hands the scanner beside the message.
struct MessageScanSettings {
  const DirectionSettings* settings = nullptr;
  std::string warningSender;
  std::string replacementName = kDefaultReplacementName;
  RescanSettings rescan;
  ScanCall scanCall = nullptr;  // null: the scan client
  bool clientInternal = false;  // see NVMsgProperties
  // The mail is the sink's own recent notification: a detection stops it,
  // and it gets no warning of its own.
  bool ownMail = false;
  // The mail was deferred for its quarantine copy as often or as long as
  // the routing sink allows: a copy that cannot be made now no longer
  // defers it; the scan's action (remove the object, stop the mail) is
  // carried out without the copy, with an alert.
  bool withoutQuarantineCopy = false;
};

// The outcome of one mail's scan, owned by the routing sink.
struct MessageScanSummary {
  bool senderInternal = false;
  bool reprocess = false;
  std::string quarantineId;
  bool infectionFound = false;
  bool highRiskFound = false;    // an outbreak of high virus risk
  bool mediumRiskFound = false;  // an outbreak of medium virus risk
  bool suspiciousFound = false;  // a part could not be decoded, or was suspicious
  bool graywareFound = false;
  int disallowedCount = 0;
  int spamApplies = 0;
  std::string firstThreat;
  bool nestingExceeded = false;
  bool bannedContentFound = false;
};

// True for a text that is not empty, not text 1003 (without regard to case)
// and not "-1".
bool IsValidQuarantineId(const std::string& id);

class NVMessageScanner : public ScannerSupportInterface {
 public:
  NVMessageScanner(mime::CMfcMessage* message, int direction, const MessageScanSettings* scanSettings,
                   MessageScanSummary* summary, HANDLE stopEvent, MailMsgInfo* messageInfo,
                   IMsgQuarantWrapInterface* quarantineWrapper);
  NVMessageScanner(const NVMessageScanner&) = delete;
  NVMessageScanner& operator=(const NVMessageScanner&) = delete;

  int scan(bool& changed);
  // A mail kept whole (no MIME message could be made of it) is scanned as
  // one object; what would remove or replace that object stops the mail.
  // Its one request (NVItemScanner::m_wholeMail) is also the whole-mail
  // scan: the mail's bytes go to the engines once.
  int scanWhole(const mime::CMfcString& content);
  // The warning message that replaced the scanned one (the routing sink
  // writes it back instead), handed to the caller; null when none.
  mime::CMfcMessage* TakeReplacement();

  mime::CMfcMessage* GetMimeMessage() override { return m_message; }
  IMailMsgProperties* GetMailMsg() override;
  // Records a finding's reason: with `quarantine`, the mail is to be
  // quarantined; once it is, every later finding counts too. The mail keeps
  // the highest-ranked reason (CompareQuarantineReasons) and is quarantined
  // once, with it, when the walk is over (MakeWantedCopy).
  void quarantineMessage(int reason, const std::string& details, bool quarantine) override;
  void setMessageReason(int reason, const std::string& details);

  void ScanParts(mime::CMfcMessage* message, bool& changed, int depth, int level);
  void CheckForDisallowedContent(mime::CMfcMessage* message, int kind, int parts, int depth);
  bool AddDisclaimer(mime::CMfcMessage* message, int depth);
  void processBody(NVItemScanner& item);
  void processAttachment(NVItemScanner& item, int depth, int level);
  // `declared`: the part's type says it is a mail, so it is opened as one
  // without asking whether its text looks like one.
  bool ProcessNestedMessage(NVItemScanner& item, int depth, int level, bool declared = false);
  bool MaxNestedLevelExceeded(int depth, int level);
  void HandleThreat(NVItemScanner& item);
  bool attachmentShouldBeStipped(NVItemScanner& item);
  bool attachmentShouldBeScanned(NVItemScanner& item);

  // State, read by the tests.
  const NVMsgProperties& properties() const { return m_properties; }
  const RecipientClasses& classes() const { return m_classes; }
  scanclient::ScanResultList& results() { return m_results; }
  bool stopped() const { return m_stop; }
  bool quarantined() const { return m_wantQuarantine; }
  bool retryLater() const { return m_retryLater; }
  int reason() const { return m_reason; }
  const std::string& reasonDetails() const { return m_reasonDetails; }
  const std::string& quarantineId() const { return m_quarantineId; }
  // Whether the scan asked for a quarantine copy that could not be made
  // (its mail is then deferred, unless withoutQuarantineCopy).
  bool quarantineFailed() const { return m_copyFailed; }
  const std::string& resultsQuarantineId() const { return m_resultsQuarantineId; }

 private:
  // Trusted senders and recipients (recipient_classes.cpp): true when the
  // mail is delivered without scanning; trusted recipients among others get
  // an unscanned copy and leave this mail.
  bool ApplyTrustedRecipients();
  void ClassifyRecipients() { m_classes.ClassifyRecipients(m_settings, &m_properties); }
  // The whole-message spam and outbreak query (spam_vod.cpp).
  void CheckSpamAndVod();
  // Its stages. What the answer gives the recipient classes.
  struct SpamAnswer {
    int level = -1;  // the spam level; -1: none
    std::string databaseVersion, tests, refId;
  };
  // The SCL field an organisation's own client set, into `level`;
  // `sclIgnored` when another client's field is to be replaced. False when
  // the field turns spam checking off.
  bool ReadSclField(int& level, bool& sclIgnored);
  // The one spam and outbreak request for the mail and what its answer
  // finds; false when the mail is to be deferred.
  bool QuerySpamAndVod(const mime::CMfcString& text, bool spamRequest, bool outbreak, SpamAnswer& answer);
  // The answer's words: an outbreak risk (its reason, the stop flag) or the
  // spam level and its details.
  int ReadSpamVodAnswer(ScanItem& o, int v, bool spamRequest, SpamAnswer& answer);
  // A finding of the request: the mail's quarantine reason, result and alert.
  void ReportSpamVodFinding(ScanItem& o, bool infected, int kind, bool quarantine);
  // The spam level handed to the recipient classes; the SCL field of a
  // client outside the organisation replaced (or removed).
  void ApplySpamLevel(const SpamAnswer& answer, bool sclIgnored);
  bool SpamProcessingApplies() const { return m_classes.SpamProcessingApplies(); }

  // Warnings of the results (sender, recipients); may replace the message
  // by a warning message and clear the stop flag.
  void createWarnings(bool reprocess, bool& changed);
  mime::CMfcMessage* BuildWarning(bool forSender, const std::string& subject, const std::string& body);
  void ReplaceMessage(mime::CMfcMessage* warning, bool& changed);

  void Walk(bool& changed);
  // The one copy of the whole mail the walk asked for, made with its final
  // reason; then the results and alerts that wait for its id get it.
  void MakeWantedCopy();
  // An alert that names the mail's quarantine id: raised at once, or held
  // until MakeWantedCopy while the mail waits for its quarantine.
  void ReportWithId(std::function<void(const std::string& quarantineId)> report);
  // Has the wrapper make the mail's copy (it quarantines the mail it
  // holds), and what the outcome means for the mail (deferred, or handled
  // without the copy).
  void MakeCopy();
  // The stages of HandleThreat. What a verdict and the settings make of
  // one object.
  struct ThreatOutcome {
    int kind = 0;  // the finding's quarantine reason
    bool stop = false, remove = false, quarantine = false, passThrough = false, archive = false;
    bool infectedLike = false;
  };
  // Scans the object and takes the wishes its verdicts recorded; false when
  // nothing more is to be done (too small to scan, clean, or the mail is to
  // be deferred).
  bool ScanForThreat(NVItemScanner& item, int& v);
  // Weighs the verdict against the settings: the summary's flags, the stop
  // flag, the action words and the mail's quarantine reason.
  ThreatOutcome WeighThreat(NVItemScanner& item, int v);
  // The alert, the result and the change to the object.
  void ReportThreat(NVItemScanner& item, int v, const ThreatOutcome& t);
  // The whole-mail scan under the walk, once per mail, after it: on the
  // mail as it would leave, or as received (`asReceived`) for a mail the
  // walk stopped for anything but an infection (none for that one). What it
  // finds stops the mail, kept whole (grayware as the grayware policy
  // says); a failed scan stops it too.
  void ScanWholeUnderWalk(const mime::CMfcString& asReceived);
  // The verdict of the whole-mail scan of `text`; a detection's name in
  // `threat`, `grayware` when it is one. False when the mail is deferred or
  // stopped for a failed scan.
  bool ScanWholeMail(const mime::CMfcString& text, std::string& threat, bool& grayware);
  // A detection in the whole mail that the walk did not explain stops the
  // mail, since no part of it can be removed for it: an infection is
  // quarantined; grayware (which the grayware policy's exclusions let pass)
  // is quarantined, reported and listed as the grayware policy says.
  void StopUnexplained(const std::string& threat, bool grayware);
  // One container's parts, last first; one part; a multipart inside a
  // multipart; the pieces of a text with encoded blocks (only the blocks
  // when the text was scanned whole); and whether a parse limit left part
  // of an entity out (of its own body, or of the given segments of its
  // decoded text), which stops the mail.
  void WalkParts(std::vector<WalkPart>& parts, bool tnef, bool& changed, int depth, int level);
  void ExaminePart(WalkPart& part, bool tnef, bool& changed, int depth, int level);
  // The stages of ExaminePart: the part's item kind and shown name (a body
  // or an attachment); a part that cannot be decoded, removed and reported;
  // the decoded part scanned as its item (a body, its encoded blocks, an
  // attachment, its other decodings).
  int NamePart(WalkPart& part, bool attachment, bool tnef, const std::string& type, std::string& name);
  void DropUndecodablePart(WalkPart& part, const std::string& name, int32_t size, bool& changed);
  void ScanPartItem(WalkPart& part, const mime::CMfcString& content, int itemKind, const std::string& name,
                    bool compound, bool& changed, int depth, int level);
  void ScanEntityParts(mime::CMfcEntity* entity, bool& changed, int depth, int level);
  void ScanSegments(std::vector<WalkPart>& segments, const WalkPart& text, bool blocksOnly, bool& changed, int depth,
                    int level);
  void CheckUnwalked(mime::CMfcEntity* entity, mime::CMfcBody* segments);
  // A part that holds a mail readers open though its type is no mail's: a
  // multipart sent in a transfer encoding (base64, quoted-printable),
  // which readers decode and take apart, and an opaque-signed S/MIME part,
  // whose signature carries the entity readers show: walked as a mail of
  // its own; what needs a change in it removes the part. True when the part
  // is done with (removed, or the mail is deferred); otherwise it is walked
  // as it stands too.
  bool ScanEnclosedEntity(WalkPart& part, bool& changed, int depth, int level);
  // The other decodings of a leaf part's body (what lenient readers decode
  // it as, mime::OtherDecodings), each scanned as the part was; nothing is
  // written back through one: one that needs a change removes the part.
  void ScanOtherDecodings(WalkPart& part, int itemKind, const std::string& name, bool compound, int depth, int level,
                          bool& changed);
  // The encoded blocks in a multipart entity's preamble and epilogue, walked
  // as files before its parts.
  void ScanFraming(mime::CMfcEntity* entity, bool& changed, int depth, int level);
  // Whether a compound part at this depth and level is walked: within the
  // nesting limit, or past it in a mail the action lets go on and within the
  // hard caps. False once the mail is stopped; past the hard caps a mail
  // that goes on is stopped (StopUnwalkable).
  bool MayEnter(int depth, int level);
  // The over-limit action (nesting past the limit, a parse limit), once per
  // mail; and the stop of a mail that would go on with a part no walk
  // reaches (quarantined whatever the settings say, so it is kept).
  void ReportStructureLimit();
  void StopUnwalkable();
  void StructureStopped(bool quarantine, bool alert, uint32_t reasonText = 1016);
  // An entity whose header block reads two ways (a content field given
  // twice, ReadsTwoWays): the malformed-mail action 1 stops the mail;
  // otherwise its other reading is walked too, as a mail of its own that
  // cannot be changed: what that walk would change stops the mail, and so
  // does a further block read two ways inside it. StopMalformed stops and
  // keeps the mail, once.
  void CheckReadings(mime::CMfcEntity* entity, int depth, int level);
  void StopMalformed();
  // The body text of a message for the content filter, by its kind; true
  // when a keyword of `filter` matched it (`matched` holds the keyword).
  bool MatchBodyText(mime::CMfcMessage* message, int kind, uint32_t codePage, void* filter, std::u16string& matched);
  int StopOrDeliver() const;
  void FailScan();
  // The result carries `quarantineId` when given, else the mail's.
  void AddResult(const std::string& objectName, const std::string& reasonText, const std::string& actionText,
                 uint32_t size, const std::string& detailText, int type, const std::string* quarantineId = nullptr);
  // An attachment that is the record of an earlier finding; true when it was.
  bool ProcessVirusInfo(NVItemScanner& item);
  const std::string& DetailText() const;

  mime::CMfcMessage* m_message;
  mime::MfcMessageHolder m_replacement;
  uint32_t m_contentSize = 0;
  const DirectionSettings* m_settings = nullptr;
  MessageScanSummary* m_summary;
  HANDLE m_stopEvent;
  NVMsgProperties m_properties;
  RecipientClasses m_classes;
  scanclient::ScanResultList m_results;
  std::string m_resultsQuarantineId;
  bool m_stop = false;
  bool m_nestingReported = false;
  // A second reading of a header block is being walked; the mail was
  // stopped as malformed.
  bool m_otherReading = false;
  bool m_malformedStopped = false;
  IMsgQuarantWrapInterface* m_quarantineWrapper;
  bool m_wantQuarantine = false;  // a finding asked for the mail's copy
  bool m_copyTried = false;       // and it was tried (MakeWantedCopy)
  // What carries the quarantine id once the mail has it.
  std::vector<scanclient::ScanResult*> m_resultsAwaitingId;
  std::vector<std::function<void(const std::string&)>> m_alertsAwaitingId;
  bool m_quarantineFailed = false;
  bool m_copyFailed = false;  // a copy failed, deferring the mail or not
  bool m_withoutQuarantineCopy = false;
  bool m_retryLater = false;
  int m_reason = 0;
  std::string m_reasonDetails;
  std::string m_quarantineId;
  std::string m_warningSender;
  std::string m_replacementName;
  bool m_ownMail = false;
  int m_codePage = 0;
  ScanRoute m_route;
};

// The routing sink's calls: a scanner made under the exception guard (null
// when that failed), its result (kScanDeliver with no change without a
// scanner), and its end.
NVMessageScanner* CreateMessageScanner(mime::CMfcMessage* message, int direction,
                                       const MessageScanSettings* scanSettings, MessageScanSummary* summary,
                                       HANDLE stopEvent, MailMsgInfo* messageInfo,
                                       IMsgQuarantWrapInterface* quarantineWrapper);
int RunMessageScanner(NVMessageScanner* scanner, bool& changed);
void DestroyMessageScanner(NVMessageScanner* scanner);

}  // namespace velmoran::smtpsink
