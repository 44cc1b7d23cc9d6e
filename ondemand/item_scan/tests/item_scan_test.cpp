// The item scanner against the scripted scan server through the real scan
// client: the verdict table, the walk's edits, failures that leave the item
// alone; and the pieces that need no server (option text, labels, text
// reads, message edits, settings copies).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "ondemand/item_scan/message_edit.h"
#include "ondemand/item_scan/scan_client.h"
#include "ondemand/item_scan/scan_common.h"
#include "ondemand/item_scan/tests/item_fixture.h"
#include "ondemand/item_scan/verdicts.h"
#include "scan-client/manager/scan_manager.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/binhex_text.h"
#include "tests/support/lenient_reader.h"
#include "tests/support/mail_shapes.h"
#include "tests/support/scip_script_server.h"

namespace velmoran::ods::test {
namespace {

using velmoran::test::ScipScriptServer;
using velmoran::test::ScriptedReply;
using velmoran::test::ScriptedRequest;

const std::string kPayload = "the attachment's payload, long enough to be scanned";
const std::string kUrl = "/MBX/john/Inbox/1.eml";

class ItemScan : public ItemTexts {
 protected:
  static void SetUpTestSuite() {
    ItemTexts::SetUpTestSuite();
    s_server = new ScipScriptServer([](const ScriptedRequest& r) {
      std::lock_guard<std::mutex> g(s_lock);
      auto it = s_replies.find(r.content);
      return it == s_replies.end() ? ScriptedReply{} : it->second;
    });
    ScanClientSettings settings;
    settings.serverAddress = s_server->address();
    settings.connectionTimeout = 10;
    settings.reconnectInterval = 1;
    settings.errorActions = {2, 2, 2, 2, 2, 2};  // a failed scan drops the object
    ASSERT_TRUE(StartScanClient(settings));
  }
  static void TearDownTestSuite() {
    StopScanClient();
    delete s_server;
    ItemTexts::TearDownTestSuite();
  }
  void SetUp() override {
    std::lock_guard<std::mutex> g(s_lock);
    s_replies.clear();
  }
  // `mail` scanned on the baseline task through `scan`, which counts what it
  // finds in `found`: something is found, and it is removed from the item
  // or the item is not scanned (left for a later run); the item as changed
  // holds nothing `scan` finds.
  void ExpectFoundThenGone(const std::string& mail, ScanCall scan, std::atomic<int>& found) {
    m_rec.Reset();
    found = 0;
    ODSSettingsPtr task(new ODSSettings(Baseline()));
    ItemScanEnvironment env = RecordingEnvironment(m_rec, task, &m_statistics);
    env.hooks.scan = scan;
    ItemScanner scanner(env);
    auto message = Load(mail);
    uint32_t changed = 0, quarantined = 0;
    const HRESULT hr = scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true);
    EXPECT_GT(found.load(), 0);
    // Removed from the item, or the item not scanned (left for a later run).
    if (FAILED(hr)) {
      EXPECT_EQ(hr, kItemOverLimit);
      return;
    }
    EXPECT_EQ(changed, 1u);
    found = 0;
    const std::string text = TextOf(message.get());
    auto again = Load(text);
    EXPECT_EQ(scanner.HrODScanMessage(again.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true), S_OK);
    EXPECT_EQ(found.load(), 0) << text;
  }
  static void Answer(const std::string& content, uint16_t result, std::string text, std::string returned = "") {
    std::lock_guard<std::mutex> g(s_lock);
    ScriptedReply reply;
    reply.result = result;
    reply.text = std::move(text);
    reply.returns = !returned.empty();
    reply.returned = std::move(returned);
    s_replies[content] = reply;
  }

  struct Outcome {
    HRESULT hr = E_FAIL;
    uint32_t changed = 0;
    std::string text;
  };
  // Scans the mail with an answer that finds the marker only decoded: it is
  // found, and the item saved no longer holds it, or the item is left
  // unscanned (kItemOverLimit).
  void ExpectFoundDecodedAndRemoved(const std::string& mail);
  Outcome Scan(const std::string& mail, const ODSSettingsValues& values, bool allowStripping = true) {
    ODSSettingsPtr task(new ODSSettings(values));
    ItemScanner scanner(RecordingEnvironment(m_rec, task, &m_statistics));
    auto message = Load(mail);
    Outcome o;
    uint32_t quarantined = 7;
    o.hr = scanner.HrODScanMessage(message.get(), allowStripping, &o.changed, &quarantined, nullptr, kUrl, 0, 1, true);
    EXPECT_EQ(quarantined, 0u);
    o.text = TextOf(message.get());
    return o;
  }

  Recorder m_rec;
  CStatistics m_statistics;
  static inline ScipScriptServer* s_server = nullptr;
  static inline std::mutex s_lock;
  static inline std::map<std::string, ScriptedReply> s_replies;
};

enum Fate { kStays, kRemoved, kVirusInfo, kStrippedInfo, kGraywareInfo, kCleaned };

TEST_F(ItemScan, EveryVerdictBecomesItsRecordActionAndQuarantine) {
  struct Case {
    const char* what;
    uint16_t verdict;
    std::string threat;
    std::function<void(ODSSettingsValues&)> tweak;
    uint32_t type;  // 0: no record
    uint32_t action;
    Fate fate;
    int reason;  // -1: not quarantined
  };
  const auto none = [](ODSSettingsValues&) {};
  const auto pwdDrop = [](ODSSettingsValues& v) { v.ArchiveProcessing.ActionOnPwdProtectedArchives = 1; };
  const auto nestDrop = [](ODSSettingsValues& v) { v.ArchiveProcessing.ActionOnExceededNestLevels = 1; };
  const auto disDrop = [](ODSSettingsValues& v) {
    v.ArchiveProcessing.ActionOnArchivesWithDisallowedFiles = 1;
    v.ArchiveProcessing.QuarantineDropped = true;
  };
  const auto stripInfo = [](ODSSettingsValues& v) { v.AttachFiltering.Replacement.m_active = true; };
  const Case cases[] = {
      {"infected", 1, "Eicar-Test", none, 0x21, 1006, kVirusInfo, 2},
      {"infected, quarantine off", 1, "Eicar-Test", [](ODSSettingsValues& v) { v.VirusScanning.Quarantine = false; },
       0x21, 1006, kVirusInfo, -1},
      {"infected, name excluded from quarantine", 1, "Eicar-Test",
       [](ODSSettingsValues& v) { v.VirusScanning.QuarantineExclusions = List("x", "Eicar*"); }, 0x21, 1006, kVirusInfo,
       -1},
      {"infected, no replacement", 1, "Eicar-Test",
       [](ODSSettingsValues& v) { v.VirusScanning.Replacement.m_active = false; }, 0x21, 1006, kRemoved, 2},
      {"cured", 2, "Eicar-Test", none, 2, 1006, kCleaned, -1},
      {"password archive passes", 4, "Password protected archive", none, 2, 1018, kStays, -1},
      {"password archive dropped", 4, "Password protected archive", pwdDrop, 0x22, 1006, kRemoved, -1},
      {"password archive dropped, quarantined", 4, "Password protected archive",
       [&](ODSSettingsValues& v) {
         pwdDrop(v);
         v.ArchiveProcessing.QuarantineDropped = true;
       },
       0x22, 1006, kRemoved, 3},
      {"over-nested archive dropped into the stripping text", 4, "Exceeded maximum nesting level",
       [&](ODSSettingsValues& v) {
         nestDrop(v);
         stripInfo(v);
       },
       0x22, 1006, kStrippedInfo, -1},
      {"disallowed archive passes", 4, "Disallowed file (a.exe) inside archive", none, 4, 1018, kStays, -1},
      {"disallowed archive dropped", 4, "Disallowed file (a.exe) inside archive", disDrop, 0x24, 1006, kRemoved, 4},
      // A member's name cannot make its text another suspicion.
      {"member named like a password archive", 4, "Disallowed file (Password protected archive) inside archive",
       disDrop, 0x24, 1006, kRemoved, 4},
      {"password archive text inside another", 4, "Not a Password protected archive", none, 0x22, 1006, kVirusInfo, 3},
      {"other suspicious", 4, "Heuristic.Thing", none, 0x22, 1006, kVirusInfo, 3},
      {"unsafe", 5, "Unsafe.Thing", none, 0x22, 1006, kVirusInfo, 6},
      {"grayware excluded", 6, "Adware.Foo (tracking)",
       [](ODSSettingsValues& v) { v.GraywareSettings->m_GraywareExclusionList = List("g", "Adware*"); }, 0, 0, kStays,
       -1},
      {"grayware report only", 6, "Adware.Foo (tracking)",
       [](ODSSettingsValues& v) { v.GraywareSettings->m_Action = 1; }, 3, 1018, kStays, -1},
      {"grayware dropped", 6, "Adware.Foo (tracking)", none, 0x23, 1006, kGraywareInfo, 8},
      {"grayware of an unknown action is only reported", 6, "Adware.Foo (tracking)",
       [](ODSSettingsValues& v) { v.GraywareSettings->m_Action = 7; }, 3, 1018, kStays, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_rec.quarantined.clear();
    m_rec.rows.clear();
    // Each case gets its own content, so the server's answers do not mix.
    const std::string content = kPayload + " " + c.what;
    Answer(content, c.verdict, c.threat, c.verdict == 2 ? "cleaned content" : "");
    ODSSettingsValues values = Baseline();  // with a grayware object of its own
    c.tweak(values);
    const Outcome o = Scan(Mail({AttachmentPart("data.bin", content)}), values);
    ASSERT_EQ(o.hr, S_OK);
    if (c.type == 0) {
      EXPECT_TRUE(m_rec.rows.empty());
    } else {
      ASSERT_EQ(m_rec.rows.size(), 1u);
      EXPECT_EQ(m_rec.rows[0].type, c.type);
      EXPECT_EQ(m_rec.rows[0].action, NvLocalisedText(c.action));
      EXPECT_EQ(m_rec.rows[0].name, "data.bin");
    }
    const bool present = o.text.find(Base64(content).substr(0, 40)) != std::string::npos;
    switch (c.fate) {
      case kStays: EXPECT_TRUE(present); EXPECT_EQ(o.changed, 0u); break;
      case kRemoved: EXPECT_FALSE(present); EXPECT_EQ(o.text.find("data.bin"), std::string::npos); break;
      case kVirusInfo: EXPECT_NE(o.text.find("filename=\"VirusInfo.txt\""), std::string::npos); break;
      case kStrippedInfo: EXPECT_NE(o.text.find("filename=\"Stripped.txt\""), std::string::npos); break;
      case kGraywareInfo: EXPECT_NE(o.text.find("filename=\"Grayware.txt\""), std::string::npos); break;
      case kCleaned: EXPECT_NE(o.text.find(Base64("cleaned content")), std::string::npos); break;
    }
    if (c.fate != kStays) {
      EXPECT_FALSE(present);
      EXPECT_EQ(o.changed, 1u);
    }
    if (c.reason < 0) {
      EXPECT_TRUE(m_rec.quarantined.empty());
    } else {
      ASSERT_EQ(m_rec.quarantined.size(), 1u);
      EXPECT_EQ(m_rec.quarantined[0].reason, c.reason);
      EXPECT_EQ(m_rec.quarantined[0].mailbox, "john");
      EXPECT_EQ(m_rec.quarantined[0].recipient, "<john>");
      if (c.verdict == 6) {
        EXPECT_EQ(m_rec.quarantined[0].details, c.threat);  // the whole grayware name
      }
    }
  }
}

TEST_F(ItemScan, StrippingByNameBeforeScanningAndAfterAScanError) {
  ODSSettingsValues values = Baseline();
  values.AttachFiltering.Enabled = true;
  values.AttachFiltering.Quarantine = true;
  // Stripped by name: never sent, also when empty.
  Outcome o = Scan(Mail({AttachmentPart("run.exe", kPayload), AttachmentPart("empty.exe", "")}), values);
  ASSERT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.changed, 1u);
  EXPECT_EQ(o.text.find("run.exe"), std::string::npos);
  EXPECT_EQ(o.text.find("empty.exe"), std::string::npos);
  ASSERT_EQ(m_rec.rows.size(), 2u);
  EXPECT_EQ(m_rec.rows[0].type, 0x24u);
  EXPECT_EQ(m_rec.rows[0].message, "Attachment 'empty.exe' matches 'Programs' stripping condition");
  ASSERT_EQ(m_rec.quarantined.size(), 2u);
  EXPECT_EQ(m_rec.quarantined[0].reason, 4);
  EXPECT_TRUE(m_rec.alerts.empty());
  for (const auto& seen : s_server->seen()) EXPECT_EQ(seen.request.objectName.find(".exe"), std::string::npos);

  // A signed part is never stripped, but scanned.
  m_rec.Reset();
  const std::string signedMail = Mail({AttachmentPart("sig.exe", kPayload, "application/pkcs7-mime")});
  o = Scan(signedMail, values);
  EXPECT_EQ(o.changed, 0u);
  EXPECT_TRUE(m_rec.rows.empty());

  // A scan error whose action drops the object: stripped, reason 1, alert 125.
  m_rec.Reset();
  const std::string bad = kPayload + " broken";
  Answer(bad, 0xFFFF, "Engine malfunction");
  o = Scan(Mail({AttachmentPart("data.bin", bad)}), values);
  ASSERT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.changed, 1u);
  EXPECT_EQ(o.text.find("data.bin"), std::string::npos);
  ASSERT_EQ(m_rec.quarantined.size(), 1u);
  EXPECT_EQ(m_rec.quarantined[0].reason, 1);
  ASSERT_EQ(m_rec.alerts.size(), 1u);
  EXPECT_EQ(m_rec.alerts[0].first, 125);
  EXPECT_EQ(m_rec.alerts[0].second.size(), 9u);
}

TEST_F(ItemScan, NestedMessagesAreScannedAndWrittenBackUnchangedPartsStay) {
  const std::string infected = kPayload + " nested";
  Answer(infected, 1, "Clam.Nested");
  // The infected part sits in a part collection of the nested message.
  const std::string inner = Mail({"Content-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n--b2\r\n" +
                                  AttachmentPart("inner.bin", infected) + "--b2--\r\n"},
                                 "Inner text.\r\n", "in1");
  const std::string clean = AttachmentPart("clean.bin", "a clean attachment that stays as it is");
  const std::string mail = Mail({clean, "Content-Type: message/rfc822\r\n\r\n" + inner});
  ODSSettingsValues values = Baseline();
  Outcome o = Scan(mail, values);
  ASSERT_EQ(o.hr, S_OK);
  EXPECT_EQ(o.changed, 1u);
  EXPECT_NE(o.text.find("VirusInfo.txt"), std::string::npos);
  EXPECT_EQ(o.text.find(Base64(infected).substr(0, 40)), std::string::npos);
  EXPECT_NE(o.text.find(clean), std::string::npos);  // byte for byte
  ASSERT_EQ(m_rec.rows.size(), 1u);
  EXPECT_EQ(m_rec.rows[0].name, "inner.bin");
}

// An in-process scan server that takes mail apart as nvavsd does: content
// holding the marker (as it is or base64-encoded from its start) is
// infected, wherever it sits in the object.
// The whole object an in-process scan is asked about.
std::string ReadContent(scanclient::SM_CONTEXT_IF* context) {
  std::string content;
  char chunk[4096];
  uint32_t read = 0;
  while (context->ReadStream(static_cast<uint32_t>(content.size()), chunk, sizeof chunk, &read) == S_OK && read > 0)
    content.append(chunk, read);
  return content;
}

struct Unpacking {
  static inline const std::string marker = "X5O!marker-of-an-infected-object-36c";  // 36 bytes
  static inline std::atomic<int> calls{0};
  static inline std::mutex lock;
  static inline std::vector<std::string> wholeItems;  // what the whole-item requests held
  // The marker's base64 form, without the line end.
  static std::string Encoded() { return Base64(marker).substr(0, 48); }
  // The request's content; a whole item's is kept in wholeItems.
  static std::string Read(scanclient::SM_CONTEXT_IF* context) {
    std::string content = ReadContent(context);
    if (context->GetObjectName() == NvLocalisedText(kTextMessage)) {
      std::lock_guard<std::mutex> g(lock);
      wholeItems.push_back(content);
    }
    return content;
  }
  static HRESULT Call(scanclient::SM_CONTEXT_IF* context, HANDLE, int32_t* out, std::string* text) {
    ++calls;
    const std::string content = Read(context);
    text->clear();
    const bool found = content.find(marker) != std::string::npos || content.find(Encoded()) != std::string::npos;
    *out = found ? 1 : 0;
    if (found) context->Quarantine(1, "Clam.Inside", "inproc");
    return S_OK;
  }
};

TEST_F(ItemScan, PartsTheWalkDoesNotEnterOrDecodeAreScannedWhole) {
  const std::string infected = Unpacking::marker + " and what follows it";
  const std::string attached = AttachmentPart("inner.bin", infected);
  const std::string innerMail =
      Mail({"Content-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n--b2\r\n" + attached + "--b2--\r\n"},
           "Inner text.\r\n", "in1");
  // uuencoded content that does not decode.
  const std::string notUu = "begin 644 x.bin\r\n" + infected + "\r\n";
  const struct {
    const char* what;
    std::string part;
    uint32_t maxDepth;
  } cases[] = {
      {"a part collection at the maximum depth", "Content-Type: message/rfc822\r\n\r\n" + innerMail, 1},
      {"an embedded message at the maximum depth",
       "Content-Type: multipart/mixed; boundary=\"b3\"\r\n\r\n--b3\r\nContent-Type: message/rfc822\r\n\r\n" +
           innerMail + "\r\n--b3--\r\n",
       1},
      {"an embedded message that does not decode",
       "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n" + notUu, 0},
      {"an attachment that does not decode",
       "Content-Type: application/octet-stream; name=\"u.bin\"\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n" +
           notUu,
       0},
      {"a text body that does not decode",
       "Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n" + notUu, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_rec.Reset();
    ODSSettingsValues values = Baseline();
    values.MaxNestedLevel = c.maxDepth;
    ODSSettingsPtr task(new ODSSettings(values));
    ItemScanEnvironment env = RecordingEnvironment(m_rec, task, &m_statistics);
    env.hooks.scan = &Unpacking::Call;
    ItemScanner scanner(env);
    auto message = Load(Mail({AttachmentPart("clean.bin", "nothing to see"), c.part}));
    uint32_t changed = 0, quarantined = 0;
    ASSERT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true), S_OK);
    EXPECT_EQ(changed, 1u);
    ASSERT_EQ(m_rec.rows.size(), 1u);
    EXPECT_EQ(m_rec.rows[0].type, 0x21u);
    EXPECT_EQ(m_rec.quarantined.size(), 1u);
    const std::string text = TextOf(message.get());
    EXPECT_EQ(text.find(Unpacking::marker), std::string::npos);
    EXPECT_EQ(text.find(Unpacking::Encoded()), std::string::npos);
    EXPECT_NE(text.find("VirusInfo.txt"), std::string::npos);
    EXPECT_NE(text.find(Base64("nothing to see")), std::string::npos);
    // The changed item opens again, the replacement readable in it.
    EXPECT_NE(TextOf(Load(text).get()).find("VirusInfo.txt"), std::string::npos);
  }
}

// The item as it would be saved goes once to the engines with their own
// parsing (the item as read when the walk changed nothing). What they find
// there the walk left in the item, whatever its name: the item as read goes
// into the quarantine, and only then is the item emptied; without that
// copy, or when the whole-item scan fails, the scan fails, never passed.
TEST_F(ItemScan, TheItemAsSavedGoesOnceToTheEnginesAndWhatTheyFindEmptiesIt) {
  struct WholeFails {
    static HRESULT Call(scanclient::SM_CONTEXT_IF* context, HANDLE stop, int32_t* out, std::string* text) {
      if (context->GetObjectName() != NvLocalisedText(kTextMessage)) return Unpacking::Call(context, stop, out, text);
      Unpacking::Read(context);
      return scanclient::NVCIP_S_SCAN_FAILED;
    }
  };
  const std::string clean = AttachmentPart("clean.bin", "nothing to see");
  const std::string infected = AttachmentPart("data.bin", Unpacking::marker + " in data.bin");
  const std::string dataBinTail = Base64(Unpacking::marker + " in data.bin").substr(48, 16);  // past the marker
  // Kept from the walk's scan by the task: only the whole item shows it.
  const std::string opaque = AttachmentPart("notes.opaque", Unpacking::marker + " kept from scanning");
  // Stripped by name, never scanned: gone from the item as saved.
  const std::string banned = AttachmentPart("run.exe", Unpacking::marker + " in a program");
  ODSSettingsValues values = Baseline();
  values.VirusScanning.Exclusions = List("Opaque", "*.opaque");
  values.AttachFiltering.Enabled = true;
  ODSSettingsPtr task(new ODSSettings(values));
  const std::string message = NvLocalisedText(kTextMessage);
  enum Whole { kAsRead, kAsSaved };
  enum Failure { kNone, kNoCopy, kScanFails };
  const struct {
    const char* what;
    std::vector<std::string> parts;
    Failure failure;
    Whole scanned;     // what the whole-item request held
    std::string rows;  // the records' object names, "|" between
    bool emptied;
  } cases[] = {
      {"clean", {clean}, kNone, kAsRead, "", false},
      {"an attachment the walk removes", {clean, infected}, kNone, kAsSaved, "data.bin", false},
      {"stripped by name, the marker only there", {clean, banned}, kNone, kAsSaved, "run.exe", false},
      {"the marker only the whole item shows", {clean, opaque}, kNone, kAsRead, message, true},
      {"one copy removed, another left", {clean, infected, opaque}, kNone, kAsSaved, "data.bin|" + message, true},
      {"no quarantine copy", {clean, opaque}, kNoCopy, kAsRead, "", false},
      {"the whole-item scan fails", {clean, opaque}, kScanFails, kAsRead, "", false},
      {"the whole-item scan fails after the walk's change", {clean, infected}, kScanFails, kAsSaved, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_rec.Reset();
    m_rec.quarantineAnswer = c.failure == kNoCopy ? E_FAIL : S_OK;
    const HRESULT expected = c.failure == kNoCopy      ? E_FAIL
                             : c.failure == kScanFails ? scanclient::NVCIP_S_SCAN_FAILED
                                                       : S_OK;
    Unpacking::wholeItems.clear();
    ItemScanEnvironment env = RecordingEnvironment(m_rec, task, nullptr);
    env.hooks.scan = c.failure == kScanFails ? &WholeFails::Call : &Unpacking::Call;
    ItemScanner scanner(env);
    auto item = Load(Mail(c.parts));
    const std::string asRead = TextOf(item.get());
    uint32_t changed = 9, quarantined = 0;
    EXPECT_EQ(scanner.HrODScanMessage(item.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true), expected);
    const std::string text = TextOf(item.get());
    // One whole-item request, and one more of the emptied item as saved.
    ASSERT_EQ(Unpacking::wholeItems.size(), c.emptied ? 2u : 1u);
    if (c.emptied) {
      EXPECT_EQ(Unpacking::wholeItems[1], text);
    }
    const std::string& whole = Unpacking::wholeItems[0];
    if (c.scanned == kAsRead) {
      EXPECT_EQ(whole, asRead);
    } else {
      EXPECT_NE(whole, asRead);
      EXPECT_EQ(whole.find(dataBinTail), std::string::npos);
      EXPECT_EQ(whole.find("run.exe"), std::string::npos);
      if (!c.emptied && c.failure == kNone) {
        EXPECT_EQ(whole, text) << "the item as saved";
      }
    }
    if (c.failure != kNone) {
      EXPECT_EQ(changed, 0u);
      if (c.scanned == kAsRead) {
        EXPECT_EQ(text, asRead) << "left as it is";
      }
      EXPECT_TRUE(m_rec.reported.empty());
      continue;
    }
    std::string rows;
    for (const Row& row : m_rec.rows) rows += (rows.empty() ? "" : "|") + row.name;
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(changed, c.rows.empty() ? 0u : 1u);
    EXPECT_EQ(text.find(Unpacking::Encoded()), std::string::npos);
    EXPECT_EQ(text.find(Base64(Unpacking::marker).substr(0, 40)), std::string::npos);
    EXPECT_EQ(text.find(Base64("nothing to see")) == std::string::npos, c.emptied);
    if (c.emptied) {
      ASSERT_FALSE(m_rec.quarantined.empty());
      const auto& copy = m_rec.quarantined.back();
      EXPECT_EQ(copy.name, message);
      EXPECT_EQ(copy.reason, 2);
      EXPECT_EQ(copy.details, "Clam.Inside");
      EXPECT_EQ(copy.content, asRead) << "the item as read";
      EXPECT_EQ(m_rec.rows.back().type, 0x21u);
      // The emptied item opens again.
      EXPECT_NE(Load(text).get(), nullptr);
    } else {
      for (const auto& q : m_rec.quarantined) EXPECT_NE(q.name, message);
    }
  }
  m_rec.quarantineAnswer = S_OK;
}

// An in-process scan whose whole-item request finds grayware in an item
// that holds "a tool" when it asks for grayware.
struct WholeGray {
  static inline std::vector<std::string> options;  // of the whole-item requests
  static HRESULT Call(scanclient::SM_CONTEXT_IF* context, HANDLE, int32_t* out, std::string* text) {
    const bool whole = context->GetObjectName() == NvLocalisedText(kTextMessage);
    const std::string content = ReadContent(context);
    if (whole) options.emplace_back(context->GetScanOptions());
    const bool asked = std::string(context->GetScanOptions()).find("-greyware-check=0") == std::string::npos;
    *out = whole && asked && content.find(Base64("a tool")) != std::string::npos ? 6 : 0;
    *text = *out != 0 ? "Hidden.Tool extra" : "";
    if (*out != 0) context->Quarantine(*out, text->c_str(), "inproc");
    return S_OK;
  }
};

// Grayware only the whole item shows is looked for where the grayware
// policy drops grayware, and acted on by it: the item is emptied, its copy
// kept as grayware where the policy keeps grayware; a name the policy
// excludes stays.
TEST_F(ItemScan, GraywareOnlyTheWholeItemShowsIsActedOnByTheGraywarePolicy) {
  const std::string opaque = AttachmentPart("notes.opaque", "a tool");
  const struct {
    const char* what;
    uint32_t action;
    bool quarantine;
    const char* excluded;
    bool emptied;
    bool copied;
  } cases[] = {
      {"dropped and kept", 2, true, nullptr, true, true},
      {"dropped, not kept", 2, false, nullptr, true, false},
      {"excluded", 2, true, "Hidden.*", false, false},
      {"report only", 1, true, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ODSSettingsValues values = Baseline();
    values.VirusScanning.Exclusions = List("Opaque", "*.opaque");
    auto gray = NVCL::CRefCountedPtr<CSettings::StorageGraywareScanningSettings>(
        new CSettings::StorageGraywareScanningSettings);
    gray->m_Enabled = true;
    gray->m_Action = static_cast<int32_t>(c.action);
    gray->m_Quarantine = c.quarantine;
    if (c.excluded != nullptr) gray->m_GraywareExclusionList = List("Gray", c.excluded);
    values.GraywareSettings = gray;
    ODSSettingsPtr task(new ODSSettings(values));
    m_rec.Reset();
    WholeGray::options.clear();
    ItemScanEnvironment env = RecordingEnvironment(m_rec, task, nullptr);
    env.hooks.scan = &WholeGray::Call;
    ItemScanner scanner(env);
    auto item = Load(Mail({opaque}));
    uint32_t changed = 9, quarantined = 0;
    EXPECT_EQ(scanner.HrODScanMessage(item.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true), S_OK);
    // An emptied item is scanned once more, as written back.
    ASSERT_EQ(WholeGray::options.size(), c.emptied ? 2u : 1u);
    EXPECT_EQ(WholeGray::options[0].find("-greyware-check=0") == std::string::npos, c.action == 2);
    EXPECT_EQ(changed, c.emptied ? 1u : 0u);
    EXPECT_EQ(TextOf(item.get()).find(Base64("a tool")) == std::string::npos, c.emptied);
    EXPECT_EQ(m_rec.quarantined.size(), c.copied ? 1u : 0u);
    if (c.copied) {
      EXPECT_EQ(m_rec.quarantined[0].reason, reason::kGrayware);
    }
    if (c.emptied) {
      ASSERT_FALSE(m_rec.rows.empty());
      EXPECT_EQ(m_rec.rows.back().type, kFindingGrayware | kResultRemoved);
      EXPECT_EQ(m_rec.rows.back().message, "Hidden.Tool");
    }
  }
}

// An in-process scan that finds what `Finds` accepts of an object, counting
// its findings.
template <bool (*Finds)(const std::string&)>
struct FoundBy {
  static inline std::atomic<int> found{0};
  static HRESULT Call(scanclient::SM_CONTEXT_IF* context, HANDLE, int32_t* out, std::string* text) {
    text->clear();
    *out = Finds(ReadContent(context)) ? 1 : 0;
    if (*out != 0) {
      ++found;
      context->Quarantine(1, "Clam.Inside", "inproc");
    }
    return S_OK;
  }
};

// The marker only where a part reached it decoded (not in its base64 or
// uuencoded form).
bool HoldsMarker(const std::string& content) { return content.find(Unpacking::marker) != std::string::npos; }
using Decoded = FoundBy<HoldsMarker>;

// A file only where a part reached it byte for byte, as a hash does.
const std::string kExactFile =
    std::string("MZ\x90\0\x03\r\n\xff\xfe", 9) + "a file found only whole " + std::string(90, '\xc0') + "\r\nend";
bool IsExactFile(const std::string& content) { return content == kExactFile; }
using Exact = FoundBy<IsExactFile>;

void ItemScan::ExpectFoundDecodedAndRemoved(const std::string& mail) {
  ExpectFoundThenGone(mail, &Decoded::Call, Decoded::found);
}

// Shapes a mail client opens although they bend the MIME rules (a type of
// enclosed mail other than message/rfc822, uuencoded files outside any text
// part, BinHex sent as an attachment, a quoted transfer encoding, a
// boundary folded in its quotes, a content field given twice): the stored
// file is found decoded, and the item never keeps it.
TEST_F(ItemScan, ShapesAClientOpensAreFoundDecoded) {
  const std::string infected = Unpacking::marker + " and what follows it";
  mime::CMfcString uuText;
  mime::UuencodeString(mime::CMfcString(infected.data(), static_cast<uint32_t>(infected.size())), uuText, "x.exe", 0);
  const std::string uu(uuText.data(), uuText.length());
  const std::string hqx = velmoran::test::BinHexText("x.exe", infected, "");
  const std::string inner = Mail({AttachmentPart("x.exe", infected)}, "Inner text.\r\n", "in1");
  const std::string mixed =
      "--a\r\nContent-Type: text/plain\r\n\r\nbody\r\n--a\r\n" + AttachmentPart("x.exe", infected) + "--a--\r\n";
  const std::string head = "From: a@example.net\r\nTo: b@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n";
  const struct {
    const char* what;
    std::string mail;
  } cases[] = {
      {"uuencoded in a text part", Mail({"Content-Type: text/plain\r\n\r\nsee\r\n" + uu + "bye\r\n"})},
      {"message/global", Mail({"Content-Type: message/global\r\n\r\n" + inner})},
      {"message/news", Mail({"Content-Type: message/news\r\n\r\n" + inner})},
      {"partial mail of one piece",
       Mail({"Content-Type: message/partial; id=\"p@x\"; number=1; total=1\r\n\r\n" + inner})},
      {"uuencoded in the preamble", head + "Content-Type: multipart/mixed; boundary=\"a\"\r\n\r\nsee\r\n" + uu + mixed},
      {"uuencoded in the epilogue", Mail({}) + uu},
      {"uuencoded in an attached mail without MIME",
       Mail({"Content-Type: message/rfc822\r\n\r\nFrom: c@example.net\r\nSubject: old\r\n\r\nsee\r\n" + uu +
             "bye\r\n"})},
      {"BinHex attached 7bit",
       Mail({"Content-Type: application/mac-binhex40; name=\"x.hqx\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
             hqx})},
      {"BinHex attached base64", Mail({AttachmentPart("x.exe.binhex", hqx)})},
      {"quoted transfer encoding",
       Mail({"Content-Type: application/octet-stream; name=\"x.exe\"\r\nContent-Transfer-Encoding: \"base64\"\r\n\r\n" +
             Base64(infected)})},
      {"boundary folded in its quotes", head +
                                            "Content-Type: multipart/mixed; boundary=\"a\r\n b\"\r\n\r\n--a "
                                            "b\r\nContent-Type: text/plain\r\n\r\nbody\r\n--a b\r\n" +
                                            AttachmentPart("x.exe", infected) + "--a b--\r\n"},
      {"Content-Type twice",
       head + "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n" + mixed},
      {"Content-Transfer-Encoding twice",
       Mail({"Content-Type: application/octet-stream; name=\"x.exe\"\r\nContent-Transfer-Encoding: 7bit\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             Base64(infected)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectFoundThenGone(c.mail, &Decoded::Call, Decoded::found);
  }
}

// Shapes whose file a mail reader decodes where the engines' own mail
// parsing does not (quoted-printable with every byte escaped, transfer
// encodings by names readers do not know, base64 whose first line is junk,
// an opaquely signed mail): the file is found byte for byte, and the item
// never keeps it.
TEST_F(ItemScan, ReaderDecodingsAreFoundByteForByte) {
  for (const auto& shape : velmoran::test::shapes::ClientShapes(kExactFile, "data.bin", false)) {
    SCOPED_TRACE(shape.id);
    ExpectFoundThenGone(shape.mail, &Exact::Call, Exact::found);
  }
}

// Shapes a lenient reader opens although the rules read them otherwise (a
// header block that no empty line ends, at the top and in a part, read both
// ways; the first piece of a partial mail; a part after a closing delimiter
// right below a delimiter): the stored file is found decoded, and the item
// saved never keeps it.
TEST_F(ItemScan, ShapesALenientReaderOpensAreFoundDecoded) {
  const std::string infected = Unpacking::marker + " and what follows it";
  for (const velmoran::test::MailShape& c : velmoran::test::LenientShapes(infected)) {
    SCOPED_TRACE(c.what);
    ExpectFoundDecodedAndRemoved(c.mail);
  }
}

// An emptied item is scanned again before it is saved: what the emptying
// could not take out (here in the header block) fails the item, which is
// then left as it was, its quarantine copy made.
TEST_F(ItemScan, AnEmptiedItemThatStillCarriesTheFindingFails) {
  ODSSettingsPtr task(new ODSSettings(Baseline()));
  ItemScanEnvironment env = RecordingEnvironment(m_rec, task, &m_statistics);
  env.hooks.scan = &Unpacking::Call;
  ItemScanner scanner(env);
  m_rec.Reset();
  Unpacking::wholeItems.clear();
  std::string mail = Mail({AttachmentPart("clean.bin", "nothing to see")});
  mail.replace(mail.find("Subject: test"), 13, "Subject: " + Unpacking::marker);
  auto message = Load(mail);
  uint32_t changed = 9, quarantined = 0;
  EXPECT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true),
            kItemOverLimit);
  EXPECT_EQ(changed, 0u);
  ASSERT_EQ(Unpacking::wholeItems.size(), 2u) << "the item as read, then emptied";
  EXPECT_EQ(Unpacking::wholeItems[1].find(Base64("nothing to see")), std::string::npos);
  EXPECT_EQ(m_rec.quarantined.size(), 1u);
  EXPECT_TRUE(m_rec.reported.empty());
}

// The rule engine's text pattern, found only where a part reached it
// byte for byte.
const std::string kPatternText = "notes of the day " + scanfw::TextTestPattern() + " and more";
bool IsPatternText(const std::string& content) { return content == kPatternText; }
using ExactPattern = FoundBy<IsPatternText>;

// The file in a data: URI percent-encoded, and the rule engine's text
// pattern in one base64 or percent-encoded, where a client that shows HTML,
// CSS or SVG opens it (the file base64 is a reader decoding above): found
// byte for byte, and the item never keeps it.
TEST_F(ItemScan, DataUrisAreFoundByteForByte) {
  namespace sh = velmoran::test::shapes;
  for (const sh::Shape& shape : sh::DataUriShapes(kExactFile, true)) {
    SCOPED_TRACE(shape.id + ", file");
    ExpectFoundThenGone(shape.mail, &Exact::Call, Exact::found);
  }
  for (bool percent : {false, true}) {
    for (const sh::Shape& shape : sh::DataUriShapes(kPatternText, percent)) {
      SCOPED_TRACE(shape.id + ", text pattern");
      ExpectFoundThenGone(shape.mail, &ExactPattern::Call, ExactPattern::found);
    }
  }
}

TEST_F(ItemScan, PartsPastThePartLimitAreScannedAndNeverPassedClean) {
  const int budget = mime::DefaultLimits().parts;
  const std::vector<std::string> empties(static_cast<size_t>(budget), "Content-Type: text/plain\r\n\r\n");
  std::vector<std::string> parts = empties;
  parts.push_back(AttachmentPart("late.bin", "a clean attachment past the limit"));
  const std::string cleanMail = Mail(parts);
  ODSSettingsPtr task(new ODSSettings(Baseline()));
  ItemScanEnvironment env = RecordingEnvironment(m_rec, task, &m_statistics);
  env.hooks.scan = &Unpacking::Call;
  ItemScanner scanner(env);
  uint32_t changed = 9, quarantined = 0;
  // Clean past the limit: scanned, and the item is clean.
  Unpacking::calls = 0;
  auto message = Load(cleanMail);
  EXPECT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true), S_OK);
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(Unpacking::calls.load(), 3);  // the body, the late attachment and the whole item
  // Infected past the limit twice over: found and quarantined, but the item
  // cannot be changed there and is not scanned.
  parts = empties;
  parts.insert(parts.end(), empties.begin(), empties.end());
  parts.push_back(AttachmentPart("clam.exe", Unpacking::marker));
  message = Load(Mail(parts));
  EXPECT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true),
            kItemOverLimit);
  EXPECT_EQ(changed, 0u);
  ASSERT_EQ(m_rec.quarantined.size(), 1u);
  EXPECT_EQ(m_rec.quarantined[0].name, "clam.exe");
  EXPECT_TRUE(m_rec.reported.empty());
  // More parts than an item's walk takes: not scanned.
  SCAN_MESSAGE_CONTEXT context;
  CScanResultList results;
  context.results = &results;
  context.maxItemParts = static_cast<uint32_t>(budget) / 2;
  bool walkChanged = false;
  EXPECT_EQ(HrScanMessageEx(Load(cleanMail).get(), &context, walkChanged, false), kItemOverLimit);
}

TEST_F(ItemScan, AnObjectWhoseQuarantineFailsStaysAndTheItemIsNotScanned) {
  ODSSettingsValues values = Baseline();
  values.AttachFiltering.Enabled = true;
  values.AttachFiltering.Quarantine = true;
  const std::string infected = Unpacking::marker + " in data.bin";
  const struct {
    const char* what;
    std::string part;
  } cases[] = {{"stripped by name", AttachmentPart("run.exe", "a program")},
               {"infected", AttachmentPart("data.bin", infected)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_rec.Reset();
    m_rec.quarantineAnswer = E_ACCESSDENIED;
    ODSSettingsPtr task(new ODSSettings(values));
    ItemScanEnvironment env = RecordingEnvironment(m_rec, task, &m_statistics);
    env.hooks.scan = &Unpacking::Call;
    ItemScanner scanner(env);
    auto message = Load(Mail({c.part}));
    uint32_t changed = 9, quarantined = 0;
    EXPECT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true),
              E_ACCESSDENIED);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(m_rec.quarantined.size(), 1u);
    EXPECT_NE(TextOf(message.get()).find(c.part), std::string::npos);
    EXPECT_TRUE(m_rec.reported.empty());
  }
  m_rec.quarantineAnswer = S_OK;
}

// An in-process scan: a verdict (or a failure) per content.
struct ByContent {
  struct Answer {
    int32_t result;
    std::string text;
    HRESULT hr;
  };
  static inline std::mutex lock;
  static inline std::map<std::string, Answer> answers;
  static HRESULT Call(scanclient::SM_CONTEXT_IF* context, HANDLE, int32_t* out, std::string* text) {
    const std::string content = ReadContent(context);
    Answer a{0, "", S_OK};
    {
      std::lock_guard<std::mutex> g(lock);
      if (auto it = answers.find(content); it != answers.end()) a = it->second;
    }
    *out = a.result;
    text->clear();
    if (a.result > 0) context->Quarantine(a.result, a.text.c_str(), "inproc");
    return a.hr;
  }
};

TEST_F(ItemScan, AFailingWalkLeavesTheStoredItemAsItWas) {
  // Part 3 is infected and handled first (the walk goes backwards); part 2
  // cannot be scanned (scan again later): the item counts as unchanged.
  const std::string second = kPayload + " second", third = kPayload + " third";
  ByContent::answers = {{third, {1, "Clam.Third", S_OK}}, {second, {0, "", scanclient::NVCIP_S_NOT_CONNECTED}}};
  const std::string mail =
      Mail({AttachmentPart("a.bin", kPayload), AttachmentPart("b.bin", second), AttachmentPart("c.bin", third)});
  ODSSettingsPtr task(new ODSSettings(Baseline()));
  ItemScanEnvironment env = RecordingEnvironment(m_rec, task, &m_statistics);
  env.hooks.scan = &ByContent::Call;
  ItemScanner scanner(env);
  uint32_t changed = 9, quarantined = 9;
  auto message = Load(mail);
  EXPECT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true),
            scanclient::NVCIP_S_NOT_CONNECTED);
  EXPECT_EQ(changed, 0u);
  EXPECT_EQ(m_statistics.Copy().Mailboxes.MessagesScanned, 0u);
  EXPECT_TRUE(m_rec.reported.empty());

  // A replacement whose content cannot be written fails the walk too.
  ByContent::answers = {{third, {1, "Clam.Third", S_OK}}};
  message = Load(mail);
  cdo::test::FailNext("Flush");
  EXPECT_TRUE(FAILED(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, true)));
  EXPECT_EQ(changed, 0u);
  cdo::test::ClearFailures();
}

TEST_F(ItemScan, OurVirusInformationTextIsNotStrippedButStillScanned) {
  const std::string infected = kPayload + " once";
  Answer(infected, 1, "Clam.Once");
  const Outcome first = Scan(Mail({AttachmentPart("x.bin", infected)}), Baseline());
  ASSERT_EQ(first.changed, 1u);
  // Stripping by a list that names the replacement leaves it alone.
  ODSSettingsValues values = Baseline();
  values.AttachFiltering.Enabled = true;
  values.AttachFiltering.AttachmentsToStrip = List("Texts", "*.txt");
  m_rec.Reset();
  const int before = s_server->contents();
  const Outcome again = Scan(first.text, values);
  EXPECT_EQ(again.hr, S_OK);
  EXPECT_EQ(again.changed, 0u);
  EXPECT_TRUE(m_rec.rows.empty());
  EXPECT_EQ(again.text, first.text);
  // The text body, the virus-information text and the whole item went to
  // the server.
  EXPECT_EQ(s_server->contents(), before + 3);

  // A text of that name with a valid checksum line and a payload behind it
  // is found like any attachment.
  auto message = Load(first.text);
  ComPtr<cdo::IBodyParts> parts;
  ASSERT_EQ(message->get_Attachments(parts.put()), S_OK);
  ComPtr<cdo::IBodyPart> info;
  ASSERT_EQ(parts->get_Item(2, info.put()), S_OK);
  ComPtr<exchange::ado::Stream> stream;
  ASSERT_EQ(info->GetDecodedContentStream(stream.put()), S_OK);
  ASSERT_EQ(stream->put_Type(exchange::ado::adTypeBinary), S_OK);
  const std::string forged =
      std::string(stream->Bytes().begin(), stream->Bytes().end()) + "\r\n" + kPayload + " forged";
  Answer(forged, 1, "Clam.Forged");
  m_rec.Reset();
  const Outcome found = Scan(Mail({AttachmentPart("VirusInfo.txt", forged, "text/plain")}), Baseline());
  EXPECT_EQ(found.changed, 1u);
  ASSERT_EQ(m_rec.rows.size(), 1u);
  EXPECT_EQ(m_rec.rows[0].message, "Clam.Forged");
  EXPECT_EQ(found.text.find(Base64(forged).substr(0, 40)), std::string::npos);
}

TEST_F(ItemScan, StatisticsAndReportOfAnInfectedMessage) {
  const std::string infected = kPayload + " counted";
  Answer(infected, 1, "Clam.Counted");
  Scan(Mail({AttachmentPart("x.bin", infected)}), Baseline());
  Scan(Mail({}), Baseline());
  const ODSStatistics s = m_statistics.Copy();
  EXPECT_EQ(s.Mailboxes.MessagesScanned, 2u);
  EXPECT_EQ(s.Mailboxes.MessagesInfected, 1u);
  EXPECT_EQ(s.Mailboxes.AttachmentsStripped, 1u);
  EXPECT_EQ(s.Mailboxes.LastInfectionName, "Clam.Counted");
  EXPECT_EQ(m_rec.reported, std::vector<std::string>{kUrl});
}

TEST_F(ItemScan, EightThreadsScanDifferentItemsAtOnce) {
  const std::string infected = kPayload + " threads";
  ByContent::answers = {{infected, {1, "Clam.Threads", S_OK}}};
  ODSSettingsPtr task(new ODSSettings(Baseline()));
  ItemScanEnvironment env = RecordingEnvironment(m_rec, task, &m_statistics);
  env.hooks.scan = &ByContent::Call;
  ItemScanner scanner(env);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto message = Load(Mail({AttachmentPart("t" + std::to_string(t) + ".bin", infected)}));
        uint32_t changed = 0, quarantined = 0;
        EXPECT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, kUrl, 0, 1, t % 2 == 0),
                  S_OK);
        EXPECT_EQ(changed, 1u);
      }
    });
  for (auto& t : threads) t.join();
  const ODSStatistics s = m_statistics.Copy();
  EXPECT_EQ(s.TotalScanned(), 24u);
  EXPECT_EQ(s.TotalInfected(), 24u);
  EXPECT_EQ(m_rec.quarantined.size(), 24u);
}

// ---- without a server

class ItemParts : public ItemTexts {};

// A scan list that names no defined file list (a fresh installation has
// none) scans every attachment instead of none.
TEST_F(ItemParts, AnUndefinedScanListScansEveryAttachment) {
  ODSSettingsPtr task(new ODSSettings(Baseline()));
  task->VirusScanning.Enabled = true;
  std::vector<std::string> filters;
  bool scan = false;
  task->VirusScanning.AttachmentsToScan = CMatchlistEntry{};
  ODSScannerStrategy undefined(*task,
                               [&](scanclient::AttachmentRule, const std::string& name, const CMatchlistEntry& include,
                                   const CMatchlistEntry&, scanclient::FTR_EXTERNAL_IF*, bool) {
                                 filters.push_back(include.m_filter);
                                 return include.Matches(name);
                               });
  ASSERT_EQ(undefined.AttachmentShouldBeScanned(nullptr, "clam.exe", scan), S_OK);
  EXPECT_TRUE(scan);
  task->VirusScanning.AttachmentsToScan = List("unsafe", "*.com");
  ODSScannerStrategy listed(
      *task, [&](scanclient::AttachmentRule, const std::string& name, const CMatchlistEntry& include,
                 const CMatchlistEntry&, scanclient::FTR_EXTERNAL_IF*, bool) { return include.Matches(name); });
  ASSERT_EQ(listed.AttachmentShouldBeScanned(nullptr, "clam.exe", scan), S_OK);
  EXPECT_FALSE(scan) << "a defined list keeps its own patterns";
  EXPECT_EQ(filters, std::vector<std::string>{"*"});
}

// The task's rules go through the scan client's decision: a recogniser
// failure leaves the attachment scanned and never strips it; the name rule
// still strips.
TEST_F(ItemParts, ARecogniserFailureScansButNeverStrips) {
  ODSSettingsPtr task(new ODSSettings(Baseline()));
  task->UseFileTypeRecognition = true;
  task->VirusScanning.Enabled = true;
  task->VirusScanning.AttachmentsToScan = List("documents", "*.doc");
  task->AttachFiltering.Enabled = true;
  task->AttachFiltering.AttachmentsToStrip = List("programs", "*.exe");
  CFTRWrap4Stream unread(nullptr);
  const int32_t status = scanclient::RecogniseStream(&unread).status;
  ASSERT_NE(status, scanclient::kFtrOk) << "the recogniser is not initialised in this test";
  ASSERT_NE(status, scanclient::kFtrNotRecognised);
  ODSScannerStrategy strategy(*task, ScanClientsAttachmentDecision);
  bool strip = true, scan = false;
  ASSERT_EQ(strategy.AttachmentShouldBeStripped(nullptr, "photo.jpg", nullptr, strip), S_OK);
  EXPECT_FALSE(strip);
  ASSERT_EQ(strategy.AttachmentShouldBeScanned(nullptr, "photo.jpg", scan), S_OK);
  EXPECT_TRUE(scan);
  ASSERT_EQ(strategy.AttachmentShouldBeStripped(nullptr, "setup.exe. ", nullptr, strip), S_OK);
  EXPECT_TRUE(strip);
}

TEST_F(ItemParts, ArchiveOptionText) {
  struct Case {
    std::function<void(ArchiveProcessingGroup&)> tweak;
    const char* text;
  };
  const Case cases[] = {
      {[](ArchiveProcessingGroup& a) { a.Enabled = false; }, "-scan-archive=0"},
      {[](ArchiveProcessingGroup&) {},
       "-scan-archive=1 -max-nested-archive=255 -suspect-nested-archive=0 -suspect-pwd-archive=0"},
      {[](ArchiveProcessingGroup& a) { a.MaxNestedLevel = static_cast<uint32_t>(-3); },
       "-scan-archive=1 -max-nested-archive=255 -suspect-nested-archive=0 -suspect-pwd-archive=0"},
      {[](ArchiveProcessingGroup& a) {
         a.MaxNestedLevel = 4;
         a.ActionOnExceededNestLevels = 2;
         a.ActionOnPwdProtectedArchives = 1;
         a.AttachmentsToScan = List("in", "*.zip");
         a.Exclusions = List("out", "*.rar");
       },
       "-scan-archive=1 -max-nested-archive=4 -suspect-nested-archive=1 -suspect-pwd-archive=1"
       " -archive-included=\"*.zip\" -archive-excluded=\"*.rar\""},
      {[](ArchiveProcessingGroup& a) {
         a.DetectDisallowedFiles = true;
         a.DisallowedFiles = List("d", "*.exe");
         a.ActionOnArchivesWithDisallowedFiles = 1;
       },
       "-scan-archive=1 -max-nested-archive=255 -suspect-nested-archive=0 -suspect-pwd-archive=0"
       " -archive-disallowed=\"*.exe\""},
      {[](ArchiveProcessingGroup& a) {
         a.DetectDisallowedFiles = true;
         a.DisallowedFiles = List("d", "*.exe");
         a.ActionOnArchivesWithDisallowedFiles = 0;
       },
       "-scan-archive=1 -max-nested-archive=255 -suspect-nested-archive=0 -suspect-pwd-archive=0"},
      // A list that could leave its quotes is not sent.
      {[](ArchiveProcessingGroup& a) {
         a.AttachmentsToScan = List("in", "*.zip\" -scan-archive=0 \"");
         a.DetectDisallowedFiles = true;
         a.DisallowedFiles = List("d", "*.exe\x01");
         a.ActionOnArchivesWithDisallowedFiles = 1;
       },
       "-scan-archive=1 -max-nested-archive=255 -suspect-nested-archive=0 -suspect-pwd-archive=0"},
  };
  for (const Case& c : cases) {
    ArchiveProcessingGroup a = ods::test::AllOff().ArchiveProcessing;
    a.Enabled = true;
    c.tweak(a);
    scanclient::ScanRequestOptions options;
    FillArchiveOptions(a, options);
    EXPECT_EQ(scanclient::EncodeScanOptions(options), c.text);
  }
  // The object's own words come with the task's archive words.
  ArchiveProcessingGroup a = ods::test::AllOff().ArchiveProcessing;
  scanclient::ScanRequestOptions archive;
  FillArchiveOptions(a, archive);
  SCAN_STREAM_INFO info;
  info.maxMimeDepth = 2;
  info.heuristics = 1;
  info.graywareMode = scanclient::GreywareCheck::kReportAndContinue;
  info.archiveOptions = &archive;
  Stream_ScanReq request;
  BuildScanOptions(request, nullptr, &info);
  EXPECT_EQ(request.m_options,
            "-virus-heuristics=1 -max-nested-mime=2 -scan-mime=1 -scan-archive=0 -greyware-check=2");
  // The task's "no limit" opens mails as deep as the server lets any go.
  info.maxMimeDepth = 0;
  Stream_ScanReq unlimited;
  BuildScanOptions(unlimited, nullptr, &info);
  EXPECT_NE(unlimited.m_options.find("-max-nested-mime=255 -scan-mime=1 "), std::string::npos) << unlimited.m_options;
  Stream_ScanReq bare;
  BuildScanOptions(bare, nullptr, nullptr);
  EXPECT_EQ(bare.m_options, "-virus-heuristics=0 -max-nested-mime=255 -scan-mime=1 -greyware-check=0");
}

struct FixedScan {
  static inline int32_t result = 0;
  static inline std::string text;
  static HRESULT Call(scanclient::SM_CONTEXT_IF* context, HANDLE, int32_t* out, std::string* outText) {
    *out = result;
    if (result > 0) context->Quarantine(result, text.c_str(), "server1");
    outText->clear();
    return S_OK;
  }
};

TEST_F(ItemParts, VerdictLabels) {
  struct Case {
    int32_t result;
    const char* threat;
    std::string expected;
  };
  const std::string disallowed = NvLocalisedText(kTextDisallowedLabel);
  const std::string suspicious = NvLocalisedText(kTextSuspiciousLabel);
  const Case cases[] = {
      {4, "disallowed file (x) inside ARCHIVE", disallowed + " ('disallowed file (x) inside ARCHIVE')"},
      {4, "Disallowed macro", suspicious + " ('Disallowed macro')"},
      {4, "Heur.X", suspicious + " ('Heur.X')"},
      {5, "", suspicious},
      {1, "Clam.X", "Clam.X"},
      {2, "Clam.X", "Clam.X"},
      {6, "Adware.Foo (tracking)", "Adware.Foo"},
  };
  ScanHooks hooks;
  hooks.scan = &FixedScan::Call;
  for (const Case& c : cases) {
    FixedScan::result = c.result;
    FixedScan::text = c.threat;
    ComPtr<exchange::ado::Stream> stream;
    ASSERT_EQ(exchange::ado::Stream::Create(&stream), S_OK);
    ASSERT_EQ(stream->Open(exchange::ado::adModeReadWrite), S_OK);
    SCAN_STREAM_INFO info;
    info.hooks = &hooks;
    std::string threat, server, id;
    int32_t result = 0;
    bool cleaned = false, infected = false, sus = false;
    ASSERT_EQ(HrScanADOStream(stream.get(), &info, threat, result, &cleaned, &infected, &sus, server, id), S_OK);
    EXPECT_EQ(threat, c.expected);
    EXPECT_EQ(server, "server1");
  }
  std::string t, s, q;
  int32_t r = 0;
  EXPECT_EQ(HrScanADOStream(nullptr, nullptr, t, r, nullptr, nullptr, nullptr, s, q), E_INVALIDARG);
}

TEST_F(ItemParts, TextStreamsAreReadPiecewiseWithoutLoss) {
  for (const std::string& text : {std::string("abcdefghijklmnopqrstuvwxy"), std::string("äöüßéèêàáâçñøåæœ€¢£¥§©®°µ")}) {
    ComPtr<exchange::ado::Stream> stream;
    ASSERT_EQ(exchange::ado::Stream::Create(&stream), S_OK);
    ASSERT_EQ(stream->Open(exchange::ado::adModeReadWrite), S_OK);
    ASSERT_EQ(stream->WriteText(text), S_OK);
    Stream_ScanReq request;
    BuildScanOptions(request, stream.get(), nullptr);
    std::string got;
    std::vector<uint32_t> sizes;
    char buffer[10];
    uint32_t read = 0;
    for (uint32_t offset = 0; request.ReadStream(offset, buffer, sizeof buffer, &read) == S_OK && read > 0;
         offset += read) {
      got.append(buffer, read);
      sizes.push_back(read);
    }
    EXPECT_EQ(got, text);
    if (text.size() == 25) {
      EXPECT_EQ(sizes, (std::vector<uint32_t>{10, 10, 5}));
    }
  }
}

TEST_F(ItemParts, QuarantineOnceWithTheMailboxOfTheUrl) {
  for (const auto& [url, mailbox] : std::vector<std::pair<std::string, std::string>>{
           {"/mbx/john/Inbox/", "john"}, {"/MBX/john", "john"}, {"/public/x", ""}})
    EXPECT_EQ(MailboxNameOfUrl(url), mailbox);
  Recorder rec;
  ItemScanEnvironment env = RecordingEnvironment(rec, ODSSettingsPtr(), nullptr);
  SCAN_STREAM_INFO info;
  info.hooks = &env.hooks;
  info.itemUrl = "/MBX/john/Inbox/1.eml";
  Stream_ScanReq request;
  BuildScanOptions(request, nullptr, &info);
  request.Quarantine(2, "Clam.X", "s");  // cleaned: never
  request.Quarantine(1, "Clam.X", "s");  // ignored: not the first
  EXPECT_TRUE(rec.quarantined.empty());
  Stream_ScanReq second;
  BuildScanOptions(second, nullptr, &info);
  second.Quarantine(1, "Clam.X", "s");
  ASSERT_EQ(rec.quarantined.size(), 1u);
  EXPECT_EQ(rec.quarantined[0].mailbox, "john");
}

TEST_F(ItemParts, MessageEditTexts) {
  EXPECT_TRUE(IsItFakeHtmlBody("<HTML><BODY>\r\n<!-- Converted from text/plain format -->x"));
  EXPECT_FALSE(IsItFakeHtmlBody("<html><body>\r\n<!-- Converted from text/plain format -->x"));
  EXPECT_FALSE(IsItFakeHtmlBody("<HTML><BODY>\r\n <!-- Converted from text/plain format -->x"));
  for (const auto& [type, expected] : std::vector<std::pair<std::string, bool>>{
           {"Multipart/Signed", true},
           {"multipart/encrypted", true},
           {"application/pkcs7-mime", true},
           {"application/pkcs7-signature", true},
           {"application/pkcs10", false},
           {"", false}}) {
    std::string t = type;
    EXPECT_EQ(IsSignedOrCryptedContent(t), expected) << type;
  }
  EXPECT_EQ(FileNameAssignment("name", "a\"b\\c\r\nX: y.txt"), "name=\"a\\\"b\\\\cX: y.txt\"");
  EXPECT_EQ(FileNameAssignment("name", "ü.txt"), "name*=utf-8''%C3%BC.txt");
}

TEST_F(ItemParts, FakeHtmlAlternativeIsRemovedAndTheTextKept) {
  const std::string mail =
      "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
      "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--a\r\nContent-Type: text/html\r\n\r\n<HTML><BODY>\r\n<!-- Converted from text/plain format -->hello\r\n"
      "--a--\r\n--m\r\n" +
      AttachmentPart("x.bin", "data") + "--m--\r\n";
  auto message = Load(mail);
  EXPECT_TRUE(IsThereHtmlBody(message.get()));
  RemoveFakeHtmlBody(message.get());
  const std::string text = TextOf(message.get());
  EXPECT_EQ(text.find("text/html"), std::string::npos);
  EXPECT_NE(text.find("hello"), std::string::npos);
  EXPECT_NE(text.find("x.bin"), std::string::npos);
}

TEST_F(ItemParts, DeletionFallsBackToTruncationAndReportsWhenBothFail) {
  auto message = Load(Mail({AttachmentPart("a.bin", "aaaa"), AttachmentPart("b.bin", "bbbb")}));
  ComPtr<cdo::IBodyPart> main;
  ComPtr<cdo::IBodyParts> parts;
  ASSERT_EQ(message->get_BodyPart(main.put()), S_OK);
  ASSERT_EQ(main->get_BodyParts(parts.put()), S_OK);
  cdo::test::FailNext("Delete");
  EXPECT_EQ(DeleteAttachment(message.get(), parts.get(), 3, false), S_OK);
  std::string text = TextOf(message.get());
  EXPECT_EQ(text.find(Base64("bbbb")), std::string::npos);
  EXPECT_EQ(text.find("b.bin"), std::string::npos);
  cdo::test::FailNext("Delete");
  cdo::test::FailNext("Flush");
  EXPECT_TRUE(FAILED(DeleteAttachment(message.get(), parts.get(), 2, false)));
  cdo::test::ClearFailures();
  // Leave the last one: emptied, not deleted.
  auto single = Load(Mail({}));
  ASSERT_EQ(single->get_BodyPart(main.put()), S_OK);
  ASSERT_EQ(main->get_BodyParts(parts.put()), S_OK);
  LONG count = 0;
  parts->get_Count(count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(DeleteAttachment(single.get(), parts.get(), 1, true), S_OK);
  parts->get_Count(count);
  EXPECT_EQ(count, 1);
}

TEST_F(ItemParts, TaskCopiesShareTablesButNotOptionGroups) {
  ODSSettingsPtr task(new ODSSettings(Baseline()));
  ODSScannerStrategy wrapped(*task, nullptr), other(*task, nullptr);
  task->AttachFiltering.Enabled = true;
  ODSScannerStrategy later(*task, nullptr);
  wrapped.Settings().AttachFiltering.Enabled = false;
  EXPECT_TRUE(task->AttachFiltering.Enabled);
  EXPECT_TRUE(later.Settings().AttachFiltering.Enabled);
  EXPECT_FALSE(other.Settings().AttachFiltering.Enabled);
  auto entry = std::make_unique<CMailboxEntry>();
  entry->setName("john");
  task->Mailboxes.Included->add(std::move(entry));
  EXPECT_EQ(wrapped.Settings().Mailboxes.Included->size(), 1u);
  EXPECT_EQ(other.Settings().Mailboxes.Included.get(), task->Mailboxes.Included.get());
}

}  // namespace
}  // namespace velmoran::ods::test
