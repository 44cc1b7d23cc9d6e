// The report document: the golden report byte for byte, every settings
// branch and hostile texts validated against the XHTML 1.0 Transitional DTD,
// and the helpers of its rows.
#include "ondemand/report/report_document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ondemand/report/tests/report_fixture.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_root.h"

namespace velmoran::ods {
namespace {

using velmoran::test::ReadFileBytes;

CMatchlistEntry List(const char* name, uint32_t type, const char* filter) {
  CMatchlistEntry e;
  e.m_active = true;
  e.m_name = name;
  e.m_type = type;
  e.m_filter = filter;
  return e;
}

CTemplateEntry Template(const char* name, const char* subject, const char* body) {
  CTemplateEntry t;
  t.m_active = true;
  t.m_name = name;
  t.m_subject = subject;
  t.m_body = body;
  return t;
}

// A task with every group on.
ODSSettingsValues FullTask() {
  ODSSettingsValues t = ods::test::AllOff();
  t.TaskName = "Daily scan";
  t.TaskID = "7";
  t.IncrementalScan = true;
  t.UseFileTypeRecognition = true;
  t.MaxNestedLevel = 3;
  t.Mailboxes.Mode = 2;
  for (const char* name : {"alice", "bob"}) {
    auto e = std::make_unique<CMailboxEntry>();
    e->setName(name);
    t.Mailboxes.Included->add(std::move(e));
  }
  t.PublicFolders.Mode = 3;
  {
    auto e = std::make_unique<CFolderEntry>();
    e->setName("/Public/Archive");
    e->m_include_subfolders = true;
    t.PublicFolders.Excluded->add(std::move(e));
    auto f = std::make_unique<CFolderEntry>();
    f->setName("/Public/News");
    t.PublicFolders.Excluded->add(std::move(f));
  }
  t.AttachFiltering.Enabled = true;
  t.AttachFiltering.AttachmentsToStrip = List("Executables", 1, "*.exe;*.com");
  t.AttachFiltering.Quarantine = true;
  t.AttachFiltering.Replacement = Template("Stripped", "Removed", "The attachment %FILE% was removed.");
  t.VirusScanning.Enabled = true;
  t.VirusScanning.HeuristicScanning = true;
  t.VirusScanning.AttachmentsToScan = List("All", 1, "*");
  t.VirusScanning.QuarantineExclusions = List("Tests", 0, "EICAR");
  t.VirusScanning.Quarantine = true;
  auto gray = NVCL::CRefCountedPtr<CSettings::StorageGraywareScanningSettings>(
      new CSettings::StorageGraywareScanningSettings());
  gray->m_Enabled = true;
  gray->m_Action = 2;
  t.GraywareSettings = gray;
  t.ArchiveProcessing.Enabled = true;
  t.ArchiveProcessing.AttachmentsToScan = List("Archives", 1, "*.zip");
  t.ArchiveProcessing.MaxNestedLevel = 5;
  t.ArchiveProcessing.ActionOnPwdProtectedArchives = 1;
  t.ArchiveProcessing.DetectDisallowedFiles = true;
  t.ArchiveProcessing.DisallowedFiles = List("Scripts", 1, "*.vbs");
  return t;
}

std::vector<ODSReportItem> SomeItems() {
  return {
      {"file://./backofficestorage/example.org/MBX/alice/Inbox/Offer.EML", "invoice.doc", "W97M/Marker.A",
       "Deleted", "Q-1", 1000, true},
      {"file://./backofficestorage/example.org/MBX/bob/Inbox/Hello.EML", "tool.exe", "Suspicious.Packed",
       "Reported only", "", 2000, false},
      {"", "game.exe", "Adware/Foo Bar", "Dropped", "Q-2", 30, true},
  };
}

ODSStatistics SomeStatistics() {
  ODSStatistics s;
  s.Mailboxes.EntriesTotal = 2;
  s.Mailboxes.EntriesDone = 2;
  s.Mailboxes.MessagesScanned = 40;
  s.Mailboxes.MessagesInfected = 1;
  s.Mailboxes.MessagesSuspicious = 1;
  s.Mailboxes.MessagesGrayware = 1;
  s.Mailboxes.AttachmentsStripped = 2;
  s.PublicFolders.EntriesTotal = 4;
  s.PublicFolders.EntriesDone = 3;
  s.PublicFolders.MessagesScanned = 7;
  return s;
}

class Document : public test::LanguageRoot {
 protected:
  // Writes the document; its text (empty with a failure).
  std::string Write(const ODSSettingsValues& task, const std::vector<ODSReportItem>& items,
                    const ODSStatistics& stats, int type = kReportScheduledFinished, time_t start = 1268000000,
                    time_t end = 1268363723) {
    ReportDocumentInput in;
    in.items = &items;
    in.statistics = &stats;
    in.task = &task;
    in.type = type;
    in.start = start;
    in.end = end;
    in.now = 1268003730;
    in.computerName = "EXCH01";
    const std::string error = test::WriteWith(m_file, [&](XHTMLBuilder& b) { WriteReportDocument(b, in); });
    EXPECT_EQ(error, "");
    return ReadFileBytes(m_file);
  }
  velmoran::test::ScopedTz m_tz{"UTC"};
  std::filesystem::path m_file = m_root / "report.htm";
};

TEST_F(Document, GoldenReport) {
  const std::string doc = Write(FullTask(), SomeItems(), SomeStatistics());
  ASSERT_TRUE(test::ValidXhtml(m_file));
  const std::string golden = std::string(GOLDEN_DIR) + "/golden_report.htm";
  if (std::getenv("VELMORAN_UPDATE_GOLDEN") != nullptr) std::ofstream(golden, std::ios::binary) << doc;
  EXPECT_EQ(doc, ReadFileBytes(golden));
}

TEST_F(Document, HeaderAndRows) {
  const std::string doc = Write(FullTask(), SomeItems(), SomeStatistics());
  for (const char* part : {
           "<!--ack=0-->", "<!--time=1268003730-->", "<!--product=1.3.6.1.4.1.6047.20-->", "<!--severity=5-->",
           "<!--user=EXCH01-->", "<!--version=2-->", "<!--encoding=utf-8-->", "<html>",
           "<h1 style=\"font-size:2em;color:black;margin:0.4em 0em;padding:0em;\">On-Demand Scan Report (Task: "
           "'Daily scan')</h1>",
           ">101:02:03<",  // hours are not limited to two digits
           "href=\"https://www.velmoran.example/threats/Marker.A\" target=\"_blank\">W97M/Marker.A</a>",
           "href=\"https://www.velmoran.example/threats/Adware%2FFoo%20Bar\"",  // no macro prefix, encoded
           ">/MBX/alice/Inbox/Offer.EML\\invoice.doc<", ">Suspicious.Packed<", ">\\game.exe<",
           ">Pattern 'Executables': *.exe;*.com<", ">Keywords 'Tests': EICAR<", ">/Public/Archive (with subfolders)<",
       })
    EXPECT_NE(doc.find(part), std::string::npos) << part;
}

TEST_F(Document, SeverityComment) {
  const struct {
    uint32_t infectedPf, suspicious;
    const char* comment;
  } cases[] = {{1, 0, "<!--severity=5-->"}, {0, 3, "<!--severity=2-->"}, {0, 0, "<!--severity=1-->"}};
  for (const auto& c : cases) {
    ODSStatistics s;
    s.PublicFolders.MessagesInfected = c.infectedPf;
    s.Mailboxes.MessagesSuspicious = c.suspicious;
    EXPECT_NE(Write(ODSSettingsValues{}, {}, s).find(c.comment), std::string::npos) << c.comment;
  }
}

TEST_F(Document, EverySettingsBranchIsValid) {
  struct Case {
    const char* name;
    std::function<void(ODSSettingsValues&)> change;
    std::vector<const char*> present, absent;
  };
  const Case cases[] = {
      {"virus scanning off",
       [](ODSSettingsValues& t) { t.VirusScanning.Enabled = false; },
       {"Scan Messages for Viruses"},
       {"Heuristic Scanning", "Grayware Scanning", "Archive Processing"}},
      {"archives off", [](ODSSettingsValues& t) { t.ArchiveProcessing.Enabled = false; }, {"Scan Archives"},
       {"Max Levels in Nested Archives"}},
      {"disallowed list on", [](ODSSettingsValues&) {}, {"List of Disallowed Files to Detect Inside Archives"}, {}},
      {"disallowed list off", [](ODSSettingsValues& t) { t.ArchiveProcessing.DetectDisallowedFiles = false; },
       {"Detect Disallowed Files Inside Archives"}, {"List of Disallowed Files"}},
      {"empty store tables",
       [](ODSSettingsValues& t) {
         t.Mailboxes.Included->clear();
         t.PublicFolders.Excluded->clear();
       },
       {"Mailbox table", "Folders table"},
       {"<ul"}},
      {"templates without a name",
       [](ODSSettingsValues& t) {
         t.AttachFiltering.Replacement = CTemplateEntry{};
         t.VirusScanning.Replacement = CTemplateEntry{};
       },
       {">None<"},
       {"<textarea"}},
      {"template with a name", [](ODSSettingsValues&) {}, {"<textarea", "readonly=\"readonly\""}, {}},
      {"grayware missing", [](ODSSettingsValues& t) { t.GraywareSettings = {}; }, {"Scan Messages for Grayware"},
       {"Action on Grayware"}},
      {"stripping off, unknown modes",
       [](ODSSettingsValues& t) {
         t.AttachFiltering.Enabled = false;
         t.Mailboxes.Mode = 7;
         t.PublicFolders.Mode = 1;
       },
       {"Scan All Folders"},
       {"Attachments To Strip", "Mailbox table"}},
  };
  for (const auto& c : cases) {
    ODSSettingsValues task = FullTask();
    c.change(task);
    const std::string doc = Write(task, SomeItems(), SomeStatistics());
    EXPECT_TRUE(test::ValidXhtml(m_file)) << c.name;
    for (const char* p : c.present) EXPECT_NE(doc.find(p), std::string::npos) << c.name << ": " << p;
    for (const char* a : c.absent) EXPECT_EQ(doc.find(a), std::string::npos) << c.name << ": " << a;
  }
}

TEST_F(Document, EmptyTaskAndManyDetections) {
  std::string doc = Write(ODSSettingsValues{}, {}, ODSStatistics{}, kReportManualAborted, 100, 50);
  EXPECT_TRUE(test::ValidXhtml(m_file));
  EXPECT_NE(doc.find(">There are no items to report</i>"), std::string::npos);
  EXPECT_NE(doc.find(">00:00:00<"), std::string::npos);  // an end before the start
  EXPECT_NE(doc.find(">Aborted<"), std::string::npos);
  EXPECT_NE(doc.find("On-Demand Scan Report</h1>"), std::string::npos);

  std::vector<ODSReportItem> many(10000, SomeItems()[0]);
  doc = Write(FullTask(), many, SomeStatistics());
  EXPECT_TRUE(test::ValidXhtml(m_file));
  size_t rows = 0;
  for (size_t at = doc.find(">W97M/Marker.A</a>"); at != std::string::npos; at = doc.find(">W97M/Marker.A</a>", at + 1))
    ++rows;
  EXPECT_EQ(rows, 10000u);
}

TEST_F(Document, HostileTextsStayValid) {
  const std::string hostile = std::string("ctl\x01\x07\x1B nul") + std::string(1, '\0') +
                              " bad\xFF\xC0 ]]> -- \"quotes\" 'single' <tag> & \xED\xA0\x80";
  const std::string longName(2000, 'N');
  ODSSettingsValues task = FullTask();
  task.TaskName = hostile + longName;
  task.AttachFiltering.Replacement = Template(hostile.c_str(), hostile.c_str(), (hostile + "</textarea>").c_str());
  auto e = std::make_unique<CMailboxEntry>();
  e->setName(hostile);
  task.Mailboxes.Included->add(std::move(e));
  task.VirusScanning.AttachmentsToScan = List(hostile.c_str(), 0, hostile.c_str());
  std::vector<ODSReportItem> items = {
      {hostile + "/a/b/c/d/e/" + longName, hostile + longName, hostile + "W97M/" + longName, hostile, hostile, 1,
       true},
      {hostile, hostile, hostile, hostile, hostile, 2, false},
  };
  const std::string doc = Write(task, items, SomeStatistics());
  EXPECT_TRUE(test::ValidXhtml(m_file));
  EXPECT_EQ(doc.find("]]>"), std::string::npos);
  EXPECT_NE(doc.find("ctl\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(Document, MissingTextFails) {
  termLangSupport();
  ODSStatistics s;
  ODSSettingsValues task;
  std::vector<ODSReportItem> items;
  ReportDocumentInput in{&items, &s, &task, 0, 0, 0, 0, "H"};
  EXPECT_NE(test::WriteWith(m_file, [&](XHTMLBuilder& b) { WriteReportDocument(b, in); }), "");
}

TEST_F(Document, StatisticsNamesDoNotShadowShorterOids) {
  EXPECT_STREQ(NvOidToName("1.3.6.1.4.1.6047.20.2.31.40.10"), "Mailboxes to Scan");
  EXPECT_STREQ(NvOidToName("1.3.6.1.4.1.6047.20.2.31.40.100"), "Scanned Messages");
  EXPECT_STREQ(NvOidToName(velmoran::oid::kLastStatisticsReset), "LastStatisticsReset");
}

TEST(ReportHelpers, StripMacroVirusPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"W97M/Marker.A", "Marker.A"},         {"WordMacro/W97M/X", "X"},    {"WordMacro/Y", "Y"},
      {"ExcelMacro/X97M/Z", "Z"},            {"XM/Laroux", "Laroux"},      {"Macro.Office97.Q", "Q"},
      {"w97m/Lower", "w97m/Lower"},          {"EICAR-Test", "EICAR-Test"}, {"", ""},
      {"Macro.Word97.Melissa", "Melissa"},  // the longer "Macro.Word." comes first only when it matches
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripMacroVirusPrefix(in), out) << in;
}

TEST(ReportHelpers, UrlSegmentAndDuration) {
  EXPECT_EQ(UrlSegment("file://./backofficestorage/dom/MBX/u/Inbox/m.EML", 5, 0x7FFFFFFF), "/MBX/u/Inbox/m.EML");
  EXPECT_EQ(UrlSegment("a\\b\\c\\d\\e\\f", 5, 0x7FFFFFFF), "/f");
  EXPECT_EQ(UrlSegment("a/b/c", 5, 0x7FFFFFFF), "");
  EXPECT_EQ(UrlSegment("/a/b/c/d", 2, 4), "/b/c");
  const struct {
    time_t start, end;
    const char* text;
  } durations[] = {{0, 0, "00:00:00"}, {10, 3733, "01:02:03"}, {0, 360123, "100:02:03"}, {500, 10, "00:00:00"}};
  for (const auto& d : durations) EXPECT_EQ(ReportDuration(d.start, d.end), d.text);
}

}  // namespace
}  // namespace velmoran::ods
