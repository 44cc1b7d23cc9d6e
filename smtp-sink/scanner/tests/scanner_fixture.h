#pragma once
// The message scanner's test fixture: a quarantine wrapper that records
// what it is asked, baseline settings, mails with attachments, an in-process
// scan answer, and a scanner run over a mail text with its alerts.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "mime/codec.h"
#include "mime/ops/message_ops.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/scanner/tests/match_lists.h"
#include "tests/support/temp_root.h"

namespace velmoran::smtpsink::test {

// Records the message-level actions; quarantine ids count up from 41.
class FakeWrapper : public IMsgQuarantWrapInterface {
 public:
  struct Quarantined {
    int reason;
    std::string details;
  };
  struct Notified {
    uint64_t id;
    bool completed;
    int32_t status;
  };
  HRESULT quarantineMessage(int reasonIndex, const char* reasonDetails, std::string& quarantineId) override {
    quarantined.push_back({reasonIndex, reasonDetails});
    quarantineId.clear();
    if (FAILED(answer)) return answer;
    quarantineId = std::to_string(41 + quarantined.size());
    return S_OK;
  }
  HRESULT notifyVLT(uint64_t id, bool completed, int32_t status, const char*) override {
    notified.push_back({id, completed, status});
    return S_OK;
  }
  HRESULT sendMessage(const char* sender, const char* recipient, const char* subject, const char* body) override {
    sent.push_back({sender, recipient, subject, body});
    return S_OK;
  }

  struct Sent {
    std::string from, to, subject, body;
  };
  HRESULT answer = S_OK;
  std::vector<Sent> sent;
  std::vector<Quarantined> quarantined;
  std::vector<Notified> notified;
};

// Scanning on, everything reported, quarantine on; stripping off.
inline void Baseline(DirectionSettings& s) {
  s.virusScan = true;
  s.VirusScanning.AttachmentsToScan = Patterns("All Files", "*\n");
  s.virusScanActionOnInfection = 1;
  s.virusScanQuarantineInfected = true;
  s.virusScanAdminNotification = 2;
  s.graywareScan = true;
  s.actionOnGrayware = 1;
  s.quarantineGrayware = true;
  s.graywareScanAdminNotification = 2;
  s.quarantineDroppedArchives = true;
  s.problematicArchiveAdminNotification = 2;
  s.stripAttachmentsAdminNotification = 2;
  s.maxMailNestedLevel = 3;
  s.actionOnMailsExceededNestLevels = 1;
  s.quarantineProblematicMails = true;
  s.problematicMailAdminNotification = 2;
}

inline const char kBody[] = "A plain body of a few words.";
inline const char kPayload[] = "the attachment's payload, long enough to be scanned";

// A multipart mail: a text body, then the attachments (name, 8-bit content),
// each base64-encoded.
inline std::string Mail(const std::vector<std::pair<std::string, std::string>>& attachments, const char* body = kBody) {
  std::string m =
      "From: a@example.net\r\nTo: b@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n";
  m += std::string(body) + "\r\n";
  for (const auto& [name, content] : attachments) {
    mime::CMfcString encoded;
    mime::EncodeBase64(mime::CMfcString(content.data(), static_cast<uint32_t>(content.size())), encoded);
    m += "--b1\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + std::string(encoded.data(), encoded.length()) + "\r\n";
  }
  return m + "--b1--\r\n";
}

// The in-process scan answer of the tests that do not need the client: a
// verdict per content (the whole-message spam and outbreak query has its
// own; with a marker set, only content holding it gets the verdict), the
// scan call's status, and what was scanned (names, contents, scan flags,
// option words).
struct InProcess {
  static inline int verdict = 0;
  static inline std::string text;
  static inline std::string marker;
  // When set, only an object that is these bytes exactly is infected (as a
  // hash finds a file), whatever the marker says.
  static inline std::string exact;
  static inline int spamVerdict = 0;
  static inline std::string spamText;
  static inline std::vector<std::string> options;
  static inline HRESULT status = S_OK;
  static inline bool raise = false;
  static inline std::vector<std::string> scanned;
  static inline std::vector<std::string> contents;
  static inline std::vector<uint32_t> flags;
  // The whole-mail scan under the walk: its own verdict, given only to a
  // text holding wholeMarker when one is set, its status, and the texts and
  // option words it was asked with.
  static inline int wholeVerdict = 0;
  static inline std::string wholeText;
  static inline std::string wholeMarker;
  static inline HRESULT wholeStatus = S_OK;
  static inline std::vector<std::string> wholeMails;
  static inline std::vector<std::string> wholeOptions;
  static std::string Read(scanclient::SM_CONTEXT_IF* context) {
    std::string content;
    char chunk[4096];
    uint32_t read = 0;
    while (context->ReadStream(static_cast<uint32_t>(content.size()), chunk, sizeof chunk, &read) == S_OK && read > 0)
      content.append(chunk, read);
    return content;
  }
  static HRESULT Scan(scanclient::SM_CONTEXT_IF* context, HANDLE, int32_t* result, std::string* out) {
    if (dynamic_cast<NVWholeMailScanner*>(context) != nullptr) {
      wholeMails.push_back(Read(context));
      wholeOptions.emplace_back(context->GetScanOptions());
      const bool hit = wholeMarker.empty() || wholeMails.back().find(wholeMarker) != std::string::npos;
      *result = hit ? wholeVerdict : 0;
      *out = hit ? wholeText : std::string();
      if (*result > 0) context->Quarantine(*result, out->c_str(), "scan1");
      return wholeStatus;
    }
    scanned.emplace_back(context->GetObjectName());
    const std::string content = Read(context);
    contents.push_back(content);
    flags.push_back(context->GetScanFlags(nullptr, nullptr));
    options.emplace_back(context->GetScanOptions());
    if (raise) throw std::runtime_error("scan");
    const bool query = (flags.back() & (scanclient::SM_FLAG_SPAM | scanclient::SM_FLAG_VOD)) != 0;
    *result = query ? spamVerdict : verdict;
    *out = query ? spamText : text;
    if (!query && !marker.empty() && content.find(marker) == std::string::npos) *result = 0;
    if (!query && !exact.empty() && content != exact) *result = 0;
    if (*result > 0) context->Quarantine(*result, out->c_str(), "scan1");
    return status;
  }
  static void Reset() {
    verdict = 0;
    text.clear();
    marker.clear();
    exact.clear();
    status = S_OK;
    raise = false;
    scanned.clear();
    contents.clear();
    flags.clear();
    spamVerdict = 0;
    spamText.clear();
    options.clear();
    wholeVerdict = 0;
    wholeText.clear();
    wholeMarker.clear();
    wholeStatus = S_OK;
    wholeMails.clear();
    wholeOptions.clear();
  }
};

class MessageScanner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_root = new velmoran::test::TempRoot();
    ASSERT_TRUE(initLangSupport());
    ASSERT_TRUE(setUserLanguage(velmoran::oid::kProductArea, "eng"));
    ASSERT_TRUE(NvLoadLocalisedTexts(kServiceTextRanges));
  }
  static void TearDownTestSuite() {
    termLangSupport();
    delete s_root;
  }
  void SetUp() override {
    InProcess::Reset();
    g_theAlertsQueue = &m_alerts;
    Baseline(m_settings);
    m_stop = plat::CreateEvent(true, false);
  }
  void TearDown() override {
    g_theAlertsQueue = nullptr;
    plat::CloseHandle(m_stop);
  }

  // Runs a scanner over the mail text; the action, the text afterwards.
  struct Outcome {
    int action = -9;
    bool changed = false;
    bool replaced = false;
    std::string text;
  };
  Outcome Run(const std::string& text, MessageScanSettings scanSettings = {},
              std::unique_ptr<NVMessageScanner>* keep = nullptr, int direction = kInbound,
              MailMsgInfo* info = nullptr) {
    mime::MessageHolder message(mime::NewMessage(mime::CMfcString(text.data(), static_cast<uint32_t>(text.size()))));
    scanSettings.settings = m_use;
    if (scanSettings.scanCall == nullptr && m_inProcess) scanSettings.scanCall = &InProcess::Scan;
    auto scanner =
        std::make_unique<NVMessageScanner>(message.Get(), direction, &scanSettings, &m_summary, m_stop, info, &m_wrapper);
    Outcome o;
    o.action = scanner->scan(o.changed);
    // A warning that took the mail's place is what would be delivered.
    mime::MessageHolder replaced(scanner->TakeReplacement());
    o.replaced = replaced.Get() != nullptr;
    mime::CMfcMessage* result = o.replaced ? replaced.Get() : message.Get();
    o.text = std::string(result->AsString().data(), result->AsString().length());
    if (keep != nullptr) *keep = std::move(scanner);
    return o;
  }
  std::vector<uint16_t> Alerts() {
    std::vector<uint16_t> ids;
    while (m_alerts.Size() > 0) ids.push_back(m_alerts.PopAlert(nullptr)->alertId);
    return ids;
  }

  static inline velmoran::test::TempRoot* s_root = nullptr;
  AlertsQueue m_alerts{false};
  BlankDirection m_settings;
  DirectionSettings* m_use = &m_settings;
  MessageScanSummary m_summary;
  FakeWrapper m_wrapper;
  HANDLE m_stop = nullptr;
  bool m_inProcess = true;
};

}  // namespace velmoran::smtpsink::test
