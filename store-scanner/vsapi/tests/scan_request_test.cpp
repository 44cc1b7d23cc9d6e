#include "store-scanner/vsapi/scan_request.h"

#include <gtest/gtest.h>

#include <array>

#include "scan-client/manager/scan_request_options.h"
#include "store-scanner/vsapi/statistics.h"
#include "store-scanner/vsapi/tests/fake_item.h"

namespace velmoran::storescan {
namespace {

using test::FakeItem;

CSettings::GrayHolder Gray(bool enabled, int32_t action, const char* exclusions = nullptr) {
  CSettings::GrayHolder holder = new CSettings::StorageGraywareScanningSettings();
  holder->m_Enabled = enabled;
  holder->m_Action = action;
  holder->m_Quarantine = true;
  if (exclusions) {
    holder->m_GraywareExclusionList.m_active = true;
    holder->m_GraywareExclusionList.m_type = 1;
    holder->m_GraywareExclusionList.m_name = "Gray";
    holder->m_GraywareExclusionList.m_filter = exclusions;
  }
  return holder;
}

CMatchlistEntry List(const char* name, const char* filter) {
  CMatchlistEntry e;
  e.m_active = false;  // used whether or not active
  e.m_name = name;
  e.m_type = 1;
  e.m_filter = filter;
  return e;
}

TEST(ScanOptions, Texts) {
  RequestSettings defaults;
  EXPECT_EQ(BuildScanOptions(defaults, true), "-virus-heuristics=0 -max-nested-mime=1 -scan-mime=1 -scan-archive=0 -greyware-check=0");

  RequestSettings archives;
  archives.virusScanInsideArchive = 1;
  archives.maxArchiveNestedLevel = 0;
  archives.actionOnPwdProtectedArchives = 0;
  archives.archiveIncluded = List("Unsafe Files", "*.exe\n*.com");
  archives.gray = Gray(true, 1);
  archives.heuristics = true;
  EXPECT_EQ(BuildScanOptions(archives, false),
            "-virus-heuristics=1 -max-nested-mime=1 -scan-mime=1 -scan-archive=1 -greyware-check=2 -max-nested-archive=255 "
            "-suspect-nested-archive=1 -suspect-pwd-archive=0 -archive-included=\"*.exe\n*.com\"");
  // Real-time scanning never asks for heuristics; grayware with action 2
  // is "1".
  archives.gray = Gray(true, 2);
  EXPECT_NE(BuildScanOptions(archives, true).find("-virus-heuristics=0 "), std::string::npos);
  EXPECT_NE(BuildScanOptions(archives, true).find("-greyware-check=1"), std::string::npos);
  // Any nesting below 1 is no limit.
  archives.maxArchiveNestedLevel = -2;
  EXPECT_NE(BuildScanOptions(archives, true).find("-max-nested-archive=255 "), std::string::npos);

  // A quote, a control character or a trailing backslash could add options:
  // the list is left out.
  for (const char* hostile : {"*.exe\" -scan-archive=0 \"", "*.exe\x01", "*.exe\\"}) {
    archives.archiveExcluded = List("Bad", hostile);
    std::string options = BuildScanOptions(archives, true);
    EXPECT_EQ(options.find("-archive-excluded"), std::string::npos) << options;
    EXPECT_NE(options.find("-archive-included="), std::string::npos);
  }
}

TEST(ScanResults, MapToTheStoresAnswer) {
  auto pass = Gray(true, 1), drop = Gray(true, 2), other = Gray(true, 5), excused = Gray(true, 2, "Adware.*");
  struct Case {
    int32_t src;
    const CSettings::StorageGraywareScanningSettings* gray;
    uint32_t store;
    ReportKind report;
    uint32_t type;
  } cases[] = {
      {1, nullptr, 1, kReportInfected, kFindingInfection},     {2, nullptr, 2, kReportInfected, kFindingInfection},
      {3, nullptr, 2, kReportInfected, kFindingInfection},     {4, nullptr, 1, kReportSuspicious, kFindingSuspicious},
      {5, nullptr, 1, kReportSuspicious, kFindingSuspicious},  {6, pass.get(), 0, kReportGrayPassed, kFindingGrayware},
      {6, drop.get(), 1, kReportGrayDropped, kFindingGrayware}, {6, other.get(), 0, kReportNone, 0},
      {6, excused.get(), 0, kReportNone, 0},          {0, nullptr, 0, kReportNone, 0},
      {9, nullptr, 0, kReportNone, 0},
  };
  for (const Case& c : cases) {
    ScanOutcome o = MapScanResult(c.src, "Adware.Foo", c.gray);
    EXPECT_EQ(o.storeResult, c.store) << c.src;
    EXPECT_EQ(o.report, c.report) << c.src;
    EXPECT_EQ(o.messageType, c.type) << c.src;
  }
  EXPECT_TRUE(MapScanResult(0, "x", nullptr).clearName);
}

struct ScanRequestItem {
  std::array<SPropValue, kItemPropCount> v{};
  std::array<std::string, kItemPropCount> texts;
  EVSI2_ItemInfo info;
  explicit ScanRequestItem(std::initializer_list<std::pair<ItemProp, const char*>> given) {
    for (uint32_t i = 0; i < kItemPropCount; ++i) v[i].ulPropTag = vsapi::ErrorTag(kItemPropTags[i]);
    for (auto [index, text] : given) {
      texts[index] = text;
      v[index].ulPropTag = kItemPropTags[index];
      v[index].lpsz = texts[index].c_str();
    }
    info.values = v.data();
  }
};

TEST(ScanRequest, LocationAndRecipients) {
  RequestSettings settings;
  ScanRequestItem inbox({{kPropMailboxName, "Ann Archer"},
                         {kPropFolderName, "/Top Of Information Store/Inbox"},
                         {kPropDisplayTo, "Ann Archer"},
                         {kPropDisplayCc, "Bob Baker"},
                         {kPropSubject, "Hello"},
                         {kPropSenderName, "Carl"}});
  inbox.info.mailbox = 1;
  inbox.info.location = "Ann Archer";
  EVSI2_ScanReq r;
  r.Assign(&inbox.info, &settings);
  EXPECT_EQ(r.location(), "/MBX/Ann Archer/Inbox");
  EXPECT_EQ(r.recipients(), "Ann Archer; Bob Baker");
  EXPECT_EQ(r.subject(), "Hello");
  EXPECT_EQ(r.sender(), "Carl");
  EXPECT_EQ(r.options(), BuildScanOptions(settings, true));

  ScanRequestItem queue(
      {{kPropMailboxName, "SMTP"}, {kPropFolderName, "/NON_IPM_SUBTREE/MDB Transport Queue Folder/x"}});
  queue.info.mailbox = 1;
  queue.info.location = "Ann Archer";
  EVSI2_ScanReq q;
  q.Assign(&queue.info, &settings);
  EXPECT_EQ(q.location(), "/MBX/Ann Archer");

  ScanRequestItem folder({{kPropDatabaseName, "Public"}, {kPropFolderName, "/Projects/Plans"}});
  folder.info.location = "/Projects/Plans";
  EVSI2_ScanReq p;
  p.Assign(&folder.info, &settings);
  EXPECT_EQ(p.location(), "/Projects/Plans");
  EXPECT_EQ(p.recipients(), "/Projects/Plans");

  // Without settings nothing is filled.
  EVSI2_ScanReq none;
  none.Assign(&inbox.info, nullptr);
  EXPECT_EQ(none.item(), nullptr);
}

TEST(ScanRequest, StreamSlotsAddTheEmbeddedOffset) {
  RequestSettings settings;
  FakeItem store;
  store.content = "....OLEDATA";
  ScanRequestItem item({{kPropSubject, "s"}});
  item.info.item = &store;
  item.info.oleOffset = 4;
  EVSI2_ScanReq r;
  r.Assign(&item.info, &settings);
  char buffer[16] = {};
  uint32_t read = 0;
  ASSERT_EQ(r.ReadStream(0, buffer, 3, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "OLE");
  EXPECT_EQ(item.info.contentLength, 3u);
  uint32_t written = 7;
  EXPECT_EQ(r.WriteStream(0, nullptr, 0, &written), S_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(r.ReadStream(0, buffer, 3, nullptr), E_FAIL);
  uint32_t a = 9, b = 9;
  EXPECT_EQ(r.GetScanFlags(&a, &b), 1u);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);
}

TEST(ScanRequest, QuarantineKeepsTextsAndCommitsOnlyThroughItsHook) {
  RequestSettings settings;
  settings.gray = Gray(true, 2);
  ScanRequestItem item({{kPropSubject, "s"}});
  int commits = 0;
  EVSI2_ScanReq::SetQuarantineCommit([&](EVSI2_ScanReq&, int reason) {
    EXPECT_EQ(reason, 8);
    ++commits;
  });
  EVSI2_ScanReq r;
  r.Assign(&item.info, &settings);
  r.Quarantine(6, "Adware.Foo extra words", "scanner1");
  EXPECT_EQ(r.detectionName(), "Adware.Foo");
  EXPECT_EQ(r.infectionText(), "Adware.Foo extra words");
  EXPECT_EQ(r.serverText(), "scanner1");
  EXPECT_TRUE(r.quarantineAttempted());
  r.Quarantine(6, "Adware.Bar", "scanner2");
  EXPECT_EQ(commits, 1);
  // A cured object is never quarantined.
  EVSI2_ScanReq cured;
  cured.Assign(&item.info, &settings);
  cured.Quarantine(2, "Virus", "s");
  EXPECT_EQ(commits, 1);
  EVSI2_ScanReq::SetQuarantineCommit(nullptr);
}

TEST(HrScanAttachStream, CountsScansAndSkipsEmptyParts) {
  RequestSettings settings;
  CStatistics statistics;
  int scans = 0;
  int32_t answer = 1;
  ScanEnvironment env;
  env.statistics = &statistics;
  env.scan = [&](scanclient::SM_CONTEXT_IF*, HANDLE, int32_t* src, char* text, uint32_t size) {
    ++scans;
    *src = answer;
    std::snprintf(text, size, "%s", "EICAR-Test-File");
    return S_OK;
  };
  FakeItem store;
  ScanRequestItem item({{kPropSubject, "s"}});
  item.info.item = &store;
  EVSI2_ScanReq r;
  r.Assign(&item.info, &settings);
  uint32_t result = 7;
  char name[64];
  EXPECT_EQ(HrScanAttachStream(&r, &result, name, sizeof name, true, env), S_OK);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(statistics.current(CStatistics::Realtime).NumScannedItems, 0u);

  store.content = "X5O!P%@AP";
  struct Case {
    int32_t src;
    uint32_t result;
    const char* name;
  } cases[] = {{1, 1, "EICAR-Test-File"}, {2, 2, "EICAR-Test-File"}, {0, 0, ""}, {4, 1, "EICAR-Test-File"}};
  for (const Case& c : cases) {
    answer = c.src;
    EVSI2_ScanReq req;
    req.Assign(&item.info, &settings);
    EXPECT_EQ(HrScanAttachStream(&req, &result, name, sizeof name, true, env), S_OK);
    EXPECT_EQ(result, c.result) << c.src;
    EXPECT_STREQ(name, c.name) << c.src;
  }
  StatisticsSet s = statistics.current(CStatistics::Realtime);
  EXPECT_EQ(s.NumScannedItems, 4u);
  EXPECT_EQ(s.NumInfectedItems, 2u);
  EXPECT_EQ(s.NumSuspiciousItems, 1u);
  EXPECT_EQ(s.lastInfection, "EICAR-Test-File");
  EXPECT_EQ(statistics.current(CStatistics::Background).NumScannedItems, 0u);

  // A scan-client failure is passed up, nothing counted.
  env.scan = [](scanclient::SM_CONTEXT_IF*, HANDLE, int32_t*, char*, uint32_t) { return MakeHr(0x80F00008u); };
  EVSI2_ScanReq failing;
  failing.Assign(&item.info, &settings);
  EXPECT_EQ(HrScanAttachStream(&failing, &result, name, sizeof name, true, env), MakeHr(0x80F00008u));
  EXPECT_EQ(statistics.current(CStatistics::Realtime).NumScannedItems, 4u);
  EXPECT_EQ(HrScanAttachStream(nullptr, &result, name, sizeof name, true, env), E_INVALIDARG);
}

// The whole message: the whole-mail options and virus checking without
// disinfection; only an infection is a finding (counted, quarantined), a
// suspicion or grayware neither, and nothing counts it as a scanned item.
TEST(HrScanAttachStream, TheWholeMessageAnswersOnlyForAnInfection) {
  RequestSettings settings;
  settings.virusScanInsideArchive = 0;
  CStatistics statistics;
  int32_t answer = 0;
  ScanEnvironment env;
  env.statistics = &statistics;
  env.scan = [&](scanclient::SM_CONTEXT_IF* request, HANDLE, int32_t* src, char* text, uint32_t size) {
    *src = answer;
    request->Quarantine(answer, "Found.Inside", "scanner1");
    std::snprintf(text, size, "%s", "Found.Inside");
    return S_OK;
  };
  int commits = 0;
  EVSI2_ScanReq::SetQuarantineCommit([&](EVSI2_ScanReq& r, int reason) {
    EXPECT_EQ(reason, 2);
    EXPECT_TRUE(r.wholeItem());
    ++commits;
  });
  FakeItem store;
  store.content = "Subject: s\r\n\r\nbody";
  ScanRequestItem item({{kPropSubject, "s"}});
  item.info.item = &store;
  struct Case {
    int32_t src;
    uint32_t result;
    const char* name;
  } cases[] = {{4, 0, ""}, {5, 0, ""}, {6, 0, ""}, {0, 0, ""}, {1, 1, "Found.Inside"}};
  for (const Case& c : cases) {
    answer = c.src;
    EVSI2_ScanReq r;
    r.Assign(&item.info, &settings);
    r.SetWholeItem();
    EXPECT_EQ(r.options(), scanclient::EncodeScanOptions(scanclient::WholeMailOptions(false, false)));
    EXPECT_EQ(r.GetScanFlags(nullptr, nullptr), scanclient::SM_FLAG_VIRUS);
    uint32_t result = 7;
    char name[64];
    EXPECT_EQ(HrScanAttachStream(&r, &result, name, sizeof name, true, env), S_OK);
    EXPECT_EQ(result, c.result) << c.src;
    EXPECT_STREQ(name, c.name) << c.src;
  }
  EXPECT_EQ(commits, 1);
  StatisticsSet s = statistics.current(CStatistics::Realtime);
  EXPECT_EQ(s.NumScannedItems, 0u);
  EXPECT_EQ(s.NumInfectedItems, 1u);
  EXPECT_EQ(s.NumSuspiciousItems, 0u);
  EXPECT_EQ(s.NumGraywareItems, 0u);
  EVSI2_ScanReq::SetQuarantineCommit(nullptr);
}

// Grayware in the whole message is looked for where the grayware policy
// drops it: it then blocks the message (counted as grayware, quarantined
// as the policy says) unless its name is excluded; a report-only policy
// does not look for it there.
TEST(HrScanAttachStream, TheWholeMessageIsBlockedForGraywareWhereThePolicyDropsIt) {
  struct Case {
    const char* what;
    CSettings::GrayHolder gray;
    bool lookedFor;
    uint32_t result;
    int commits;
  } cases[] = {
      {"dropped", Gray(true, 2), true, 1, 1},
      {"excluded", Gray(true, 2, "Adware*"), true, 0, 0},
      {"report only", Gray(true, 1), false, 0, 0},
      {"off", Gray(false, 2), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestSettings settings;
    settings.gray = c.gray;
    CStatistics statistics;
    ScanEnvironment env;
    env.statistics = &statistics;
    env.scan = [](scanclient::SM_CONTEXT_IF* request, HANDLE, int32_t* src, char* text, uint32_t size) {
      *src = 6;
      request->Quarantine(6, "Adware.Foo", "scanner1");
      std::snprintf(text, size, "%s", "Adware.Foo");
      return S_OK;
    };
    int commits = 0;
    EVSI2_ScanReq::SetQuarantineCommit([&](EVSI2_ScanReq&, int reason) {
      EXPECT_EQ(reason, 8);
      ++commits;
    });
    FakeItem store;
    store.content = "Subject: s\r\n\r\nbody";
    ScanRequestItem item({{kPropSubject, "s"}});
    item.info.item = &store;
    EVSI2_ScanReq r;
    r.Assign(&item.info, &settings);
    r.SetWholeItem();
    EXPECT_EQ(r.options(), scanclient::EncodeScanOptions(scanclient::WholeMailOptions(false, c.lookedFor)));
    uint32_t result = 7;
    char name[64];
    EXPECT_EQ(HrScanAttachStream(&r, &result, name, sizeof name, true, env), S_OK);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(commits, c.commits);
    EXPECT_EQ(statistics.current(CStatistics::Realtime).NumGraywareItems, c.result);
    EVSI2_ScanReq::SetQuarantineCommit(nullptr);
  }
}

}  // namespace
}  // namespace velmoran::storescan
