// Scan options: the option words and their edge cases, the extension lists,
// the layering from built-in defaults to a transaction, and the dump.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/trace/trace.h"
#include "scan-server/scan/scan_options.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

std::string Patterns(const std::string& value, std::string list = "previous") {
  ExtensionListToPatterns(value, list);
  return list;
}

TEST(ScanOptionsExtensionLists, WordsBecomePatternLines) {
  EXPECT_EQ(Patterns("EXE COM"), "*.EXE\n*.COM");
  EXPECT_EQ(Patterns("."), "*.");
  EXPECT_EQ(Patterns("  EXE   COM  "), "*.EXE\n*.COM");
  EXPECT_EQ(Patterns("EX\tE"), "*.EX\tE");  // a tab belongs to the word
  EXPECT_EQ(Patterns("*.a\n*.b"), "*.a\n*.b");  // ready pattern lines stay
  EXPECT_EQ(Patterns("*.a\r*.b"), "*.a\r*.b");
  EXPECT_EQ(Patterns(""), "previous");
  EXPECT_EQ(Patterns("   "), "");
}

TEST(ScanOptionsDefaults, BuiltInValues) {
  CScanOptions o;
  EXPECT_TRUE(o.get(&ScanOptionValues::virusCheck));
  EXPECT_FALSE(o.get(&ScanOptionValues::spamCheck));
  EXPECT_EQ(o.get(&ScanOptionValues::scanArchive), 1);
  std::string included = o.get(&ScanOptionValues::archiveIncluded);
  EXPECT_EQ(included.substr(0, 16), "*.\n*.ACM\n*.APP\n*");
  EXPECT_EQ(included.substr(included.size() - 10), "*.ZL?\n*.{*");
  EXPECT_EQ(o.get(&ScanOptionValues::mimeIncluded), "*.*");
  EXPECT_EQ(o.get(&ScanOptionValues::archiveExcluded), "");
  EXPECT_EQ(o.get(&ScanOptionValues::suspectNestedArchive), 1);
  EXPECT_EQ(o.get(&ScanOptionValues::suspectPwdArchive), 1);
  EXPECT_EQ(o.get(&ScanOptionValues::maxNestedArchive), 3);
  EXPECT_EQ(o.get(&ScanOptionValues::acceptableUnpackedSize), 262144000u);
  EXPECT_EQ(o.get(&ScanOptionValues::scanMimeHeaders), 1);
  EXPECT_EQ(o.get(&ScanOptionValues::suspectMalformedMails), 1);
  EXPECT_EQ(o.get(&ScanOptionValues::suspectPartialMails), 0);
  EXPECT_EQ(o.get(&ScanOptionValues::stopOnDecompressionErrors), 1);
  EXPECT_EQ(o.get(&ScanOptionValues::maxNestedMime), 3);
  EXPECT_EQ(o.get(&ScanOptionValues::maxTimeout), 600);
  EXPECT_TRUE(o.get(&ScanOptionValues::ctQueryOnly));
  EXPECT_EQ(o.get(&ScanOptionValues::spamThreshold), 9);
  EXPECT_FALSE(o.greywareCheck());
}

using Check = std::function<void(const CScanOptions&)>;

TEST(ScanOptionsParse, EdgeCases) {
  struct Row {
    const char* before;  // applied first (null: none)
    const char* text;
    Check check;
  };
  const Row rows[] = {
      {"-virus-check=0 -archive-included=EXE", "",
       [](const CScanOptions& o) {
         EXPECT_FALSE(o.get(&ScanOptionValues::virusCheck));
         EXPECT_EQ(o.get(&ScanOptionValues::archiveIncluded), "*.EXE");
       }},
      {"-virus-check=0", nullptr, [](const CScanOptions& o) { EXPECT_FALSE(o.get(&ScanOptionValues::virusCheck)); }},
      {nullptr, "-virus-check=0 -virus-check=1",
       [](const CScanOptions& o) { EXPECT_TRUE(o.get(&ScanOptionValues::virusCheck)); }},
      {nullptr, "-scan-mime-headers=7",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::scanMimeHeaders), 2); }},
      {nullptr, "-scan-mime-headers=-1",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::scanMimeHeaders), 2); }},
      {nullptr, "-scan-mime-headers=0",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::scanMimeHeaders), 0); }},
      {nullptr, "-spam-threshold=10",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::spamThreshold), 9); }},
      {nullptr, "-spam-threshold=0",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::spamThreshold), 0); }},
      {nullptr, "-spam-thr=5", [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::spamThreshold), 5); }},
      {nullptr, "-spam=1 -vod=1",
       [](const CScanOptions& o) {
         EXPECT_FALSE(o.get(&ScanOptionValues::spamCheck));  // ambiguous: nothing set
         EXPECT_TRUE(o.get(&ScanOptionValues::vod));
       }},
      {nullptr, "-greyware-check=2",
       [](const CScanOptions& o) {
         EXPECT_TRUE(o.greywareCheck());
         EXPECT_TRUE(o.continueIfGreyware());
       }},
      {"-greyware-check=2", "-greyware-check=1",
       [](const CScanOptions& o) {
         EXPECT_TRUE(o.greywareCheck());
         EXPECT_FALSE(o.continueIfGreyware());
       }},
      {"-greyware-check=2", "-greyware-check=0",
       [](const CScanOptions& o) {
         EXPECT_FALSE(o.greywareCheck());
         EXPECT_FALSE(o.continueIfGreyware());
       }},
      {nullptr, "\"-archive-included=EXE COM\"",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::archiveIncluded), "*.EXE\n*.COM"); }},
      {nullptr, "-archive-included=.",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::archiveIncluded), "*."); }},
      {nullptr, "-archive-included=\"a\nb\"",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::archiveIncluded), "a\nb"); }},
      {"-archive-included=EXE", "-archive-included=",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::archiveIncluded), "*.EXE"); }},
      {nullptr, "-archive-excluded=\"TMP BAK\"",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::archiveExcluded), "*.TMP\n*.BAK"); }},
      {nullptr, "-archive-disallowed=\"EXE .\"",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::archiveDisallowed), "*.EXE\n*."); }},
      {nullptr, "-mime-included=DOC -mime-excluded=TXT",
       [](const CScanOptions& o) {
         EXPECT_EQ(o.get(&ScanOptionValues::mimeIncluded), "*.DOC");
         EXPECT_EQ(o.get(&ScanOptionValues::mimeExcluded), "*.TXT");
       }},
      {nullptr, "-bogus=1 -rescan=1", [](const CScanOptions& o) { EXPECT_TRUE(o.get(&ScanOptionValues::rescan)); }},
      {"-vod=1", "-vod",
       [](const CScanOptions& o) { EXPECT_TRUE(o.get(&ScanOptionValues::vod)); }},  // no value: rejected
      {nullptr, "-vod 1 --spam-check=1",
       [](const CScanOptions& o) {
         EXPECT_TRUE(o.get(&ScanOptionValues::vod));
         EXPECT_TRUE(o.get(&ScanOptionValues::spamCheck));
       }},
      {nullptr, "junk -vod=1 -- -rescan=1",
       [](const CScanOptions& o) {
         EXPECT_TRUE(o.get(&ScanOptionValues::vod));
         EXPECT_FALSE(o.get(&ScanOptionValues::rescan));
       }},
      {nullptr, "-max-nested-archive=3x -max-nested-mime=x",
       [](const CScanOptions& o) {
         EXPECT_EQ(o.get(&ScanOptionValues::maxNestedArchive), 3);
         EXPECT_EQ(o.get(&ScanOptionValues::maxNestedMime), 0);
       }},
      {nullptr, "-max-nested-archive=99999999999",
       [](const CScanOptions& o) { EXPECT_EQ(o.get(&ScanOptionValues::maxNestedArchive), INT32_MAX); }},
      {nullptr, "-scan-archive=5 -suspect-nested-archive=7 -virus-check=x",
       [](const CScanOptions& o) {
         EXPECT_EQ(o.get(&ScanOptionValues::scanArchive), 1);  // any non-zero value counts as 1
         EXPECT_EQ(o.get(&ScanOptionValues::suspectNestedArchive), 1);
         EXPECT_FALSE(o.get(&ScanOptionValues::virusCheck));  // no number: 0
       }},
      {nullptr,
       "-spam-check=1 -report-spam-tests=1 -scan-archive=0 -suspect-pwd-archive=0 -archive-lftr-exe=0 "
       "-archive-lftr-ole=0 -scan-mime=0 -suspect-malformed-mails=0 -suspect-partial-mails=1 -ct-query-only=0 "
       "-spam-heuristics=1 -ct-refid=1 -virus-heuristics=1 -virus-sandbox=1",
       [](const CScanOptions& o) {
         EXPECT_TRUE(o.get(&ScanOptionValues::spamCheck));
         EXPECT_TRUE(o.get(&ScanOptionValues::reportSpamTests));
         EXPECT_EQ(o.get(&ScanOptionValues::scanArchive), 0);
         EXPECT_EQ(o.get(&ScanOptionValues::suspectPwdArchive), 0);
         EXPECT_FALSE(o.get(&ScanOptionValues::archiveLftrExe));
         EXPECT_FALSE(o.get(&ScanOptionValues::archiveLftrOle));
         EXPECT_EQ(o.get(&ScanOptionValues::scanMime), 0);
         EXPECT_EQ(o.get(&ScanOptionValues::suspectMalformedMails), 0);
         EXPECT_EQ(o.get(&ScanOptionValues::suspectPartialMails), 1);
         EXPECT_FALSE(o.get(&ScanOptionValues::ctQueryOnly));
         EXPECT_TRUE(o.get(&ScanOptionValues::spamHeuristics));
         EXPECT_TRUE(o.get(&ScanOptionValues::ctRefid));
         EXPECT_TRUE(o.get(&ScanOptionValues::virusHeuristics));
         EXPECT_TRUE(o.get(&ScanOptionValues::virusSandbox));
       }},
  };
  for (const Row& r : rows) {
    CScanOptions o;
    o.parse(r.before);
    EXPECT_TRUE(o.parse(r.text));
    SCOPED_TRACE(std::string("before: ") + (r.before ? r.before : "(none)") + " text: " + (r.text ? r.text : "(null)"));
    r.check(o);
  }
}

TEST(ScanOptionsParse, NoWordReachesTheFieldsWithoutOne) {
  ScanOptionSettings s;
  s.acceptableUnpackedSize = 1000;
  s.pwdArchiveAllowedExtensions = "DOC";
  s.maxScanTimeout = 77;
  CScanOptions o;
  o.copyFromSettings(s);
  o.parse("-acceptable-unpacked-size=5 -stop-on-decompression-errors=0 -maximum-timeout=1 -pwd-archive-allowed=X");
  EXPECT_EQ(o.get(&ScanOptionValues::acceptableUnpackedSize), 1000u);
  EXPECT_EQ(o.get(&ScanOptionValues::pwdArchiveAllowed), "*.DOC");
  EXPECT_EQ(o.get(&ScanOptionValues::stopOnDecompressionErrors), 1);
  EXPECT_EQ(o.get(&ScanOptionValues::maxTimeout), 77);
}

ScanOptionSettings NonDefaultSettings() {
  ScanOptionSettings s;
  s.scanInsideArchives = 0;
  s.archiveExtensions = "ZIP RAR";
  s.suspectOverNestedArchives = 0;
  s.suspectPasswordProtectedArchives = 2;
  s.maxNestedArchiveLevels = 7;
  s.acceptableUnpackedSize = 4096;
  s.pwdArchiveAllowedExtensions = "TXT";
  s.scanEmailMessages = 0;
  s.emailExtensions = "DOC";
  s.scanEmailHeaders = 2;
  s.suspectMalformedEmails = 1;
  s.suspectPartialEmails = 1;
  s.maxNestedEmailLevels = 5;
  s.maxScanTimeout = 120;
  s.graywareScan = 2;
  return s;
}

TEST(ScanOptionsLayering, SettingsReplaceTheirFields) {
  CScanOptions o;
  o.copyFromSettings(NonDefaultSettings());
  EXPECT_EQ(o.get(&ScanOptionValues::scanArchive), 0);
  EXPECT_EQ(o.get(&ScanOptionValues::archiveIncluded), "*.ZIP\n*.RAR");
  EXPECT_EQ(o.get(&ScanOptionValues::suspectNestedArchive), 0);
  EXPECT_EQ(o.get(&ScanOptionValues::suspectPwdArchive), 2);
  EXPECT_EQ(o.get(&ScanOptionValues::maxNestedArchive), 7);
  EXPECT_EQ(o.get(&ScanOptionValues::acceptableUnpackedSize), 4096u);
  EXPECT_EQ(o.get(&ScanOptionValues::pwdArchiveAllowed), "*.TXT");
  EXPECT_EQ(o.get(&ScanOptionValues::scanMime), 0);
  EXPECT_EQ(o.get(&ScanOptionValues::mimeIncluded), "*.DOC");
  EXPECT_EQ(o.get(&ScanOptionValues::scanMimeHeaders), 2);
  EXPECT_EQ(o.get(&ScanOptionValues::suspectPartialMails), 1);
  EXPECT_EQ(o.get(&ScanOptionValues::maxNestedMime), 5);
  EXPECT_EQ(o.get(&ScanOptionValues::maxTimeout), 120);
  EXPECT_TRUE(o.greywareCheck());
  EXPECT_TRUE(o.continueIfGreyware());

  // Empty setting lists keep the record's lists; GraywareScan 1 checks without going on.
  ScanOptionSettings empty;
  empty.archiveExtensions.clear();
  empty.emailExtensions.clear();
  empty.graywareScan = 1;
  o.copyFromSettings(empty);
  EXPECT_EQ(o.get(&ScanOptionValues::archiveIncluded), "*.ZIP\n*.RAR");
  EXPECT_EQ(o.get(&ScanOptionValues::mimeIncluded), "*.DOC");
  EXPECT_EQ(o.get(&ScanOptionValues::pwdArchiveAllowed), "*.TXT");
  EXPECT_TRUE(o.greywareCheck());
  EXPECT_FALSE(o.continueIfGreyware());
}

TEST(ScanOptionsLayering, ClientTypeRules) {
  struct Row {
    uint16_t clientType;
    int32_t maxNestedMime, malformed, partial, stopOnErrors;
  };
  // Settings give max-nested-mime 5 and both mail rules on.
  const Row rows[] = {
      {0, 5, 1, 1, 1}, {1, 5, 1, 1, 1}, {2, 0, 0, 0, 0}, {3, 5, 1, 1, 1},
      {4, 0, 0, 0, 0}, {8, 5, 0, 0, 0}, {16, 5, 1, 1, 1},
  };
  for (const Row& r : rows) {
    CScanOptions o;
    FillClientDefaults(o, NonDefaultSettings(), r.clientType, nullptr);
    EXPECT_EQ(o.get(&ScanOptionValues::maxNestedMime), r.maxNestedMime) << r.clientType;
    EXPECT_EQ(o.get(&ScanOptionValues::suspectMalformedMails), r.malformed) << r.clientType;
    EXPECT_EQ(o.get(&ScanOptionValues::suspectPartialMails), r.partial) << r.clientType;
    EXPECT_EQ(o.get(&ScanOptionValues::stopOnDecompressionErrors), r.stopOnErrors) << r.clientType;
  }
}

TEST(ScanOptionsLayering, EachLayerOverridesTheOneBefore) {
  CScanOptions client;
  client.parse("-vod=1 -spam-check=1");  // left from an earlier interaction: reset away
  // The client's own option string comes after the client-type adjustment.
  FillClientDefaults(client, NonDefaultSettings(), 2, "-max-nested-mime=4 -max-nested-archive=2 -rescan=1");
  EXPECT_FALSE(client.get(&ScanOptionValues::vod));
  EXPECT_FALSE(client.get(&ScanOptionValues::spamCheck));
  EXPECT_EQ(client.get(&ScanOptionValues::maxNestedMime), 4);
  EXPECT_EQ(client.get(&ScanOptionValues::maxNestedArchive), 2);
  EXPECT_EQ(client.get(&ScanOptionValues::suspectMalformedMails), 0);

  CScanOptions transaction;
  FillTransactionOptions(transaction, client, "-max-nested-archive=9 -rescan=0");
  EXPECT_EQ(transaction.get(&ScanOptionValues::maxNestedArchive), 9);
  EXPECT_FALSE(transaction.get(&ScanOptionValues::rescan));
  EXPECT_EQ(transaction.get(&ScanOptionValues::maxNestedMime), 4);
  EXPECT_EQ(transaction.get(&ScanOptionValues::maxTimeout), 120);
  // The request's words stay in the transaction.
  EXPECT_EQ(client.get(&ScanOptionValues::maxNestedArchive), 2);
  EXPECT_TRUE(client.get(&ScanOptionValues::rescan));

  // A settings change refreshes the client defaults; neither the type rule
  // nor the client's string is applied again.
  ScanOptionSettings changed = NonDefaultSettings();
  changed.maxNestedEmailLevels = 6;
  changed.maxNestedArchiveLevels = 8;
  client.copyFromSettings(changed);
  EXPECT_EQ(client.get(&ScanOptionValues::maxNestedMime), 6);
  EXPECT_EQ(client.get(&ScanOptionValues::maxNestedArchive), 8);
  EXPECT_EQ(client.get(&ScanOptionValues::suspectMalformedMails), 1);
  EXPECT_EQ(client.get(&ScanOptionValues::stopOnDecompressionErrors), 0);
  EXPECT_TRUE(client.get(&ScanOptionValues::rescan));
}

TEST(ScanOptionsLayering, RefreshWhileTransactionsCopy) {
  CScanOptions client;
  FillClientDefaults(client, NonDefaultSettings(), 0, "-vod=1");
  std::thread refresher([&] {
    for (int i = 0; i < 200; ++i) {
      ScanOptionSettings s = NonDefaultSettings();
      s.archiveExtensions = i % 2 ? "A B C" : "D E";
      client.copyFromSettings(s);
      client.parse("-archive-excluded=X");
    }
  });
  for (int i = 0; i < 200; ++i) {
    CScanOptions transaction;
    FillTransactionOptions(transaction, client, "-rescan=1");
    std::string list = transaction.get(&ScanOptionValues::archiveIncluded);
    EXPECT_TRUE(list == "*.A\n*.B\n*.C" || list == "*.D\n*.E" || list == "*.ZIP\n*.RAR") << list;
  }
  refresher.join();
}

TEST(ScanOptionsDump, OneLinePerField) {
  velmoran::test::TempRoot root;
  DebugSetModuleDirectory(root.path().string() + "/");
  DebugSetLogFile("scanopts.log", "w");
  DebugSetOptions(0xFFFFFFFFu, 255, false, false);
  g_debugOutput = true;
  CScanOptions o;
  o.parse("-greyware-check=2 -ct-query-only=0 -suspect-partial-mails=1 -ct-refid=1");
  o.dump();
  g_debugOutput = false;
  DebugClose();
  DebugRestoreDefaults();

  std::ifstream in(root / "scanopts.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  // Every line of the record, in order and in full.
  const std::string expected[] = {
      "Option string '-greyware-check=2 -ct-query-only=0 -suspect-partial-mails=1 -ct-refid=1'",
      "numargs=5 numchars=",
      "\tCheck for viruses: Enabled\n",
      "\tCheck for spam: Disabled\n",
      "\tMax nested levels: 3\n",
      "\tScan in archives: Enabled\n",
      "\tFiles included on scanning inside archives: *.\n*.ACM\n*.APP\n",
      "*.XML\n*.ZIP\n*.ZL?\n*.{*\n",
      "\tFiles excluded on scanning inside archives: \n",
      "\tFiles disallowed on scanning inside archives: \n",
      "\tMax nesting levels treat as: Unsafe\n",
      "\tPassword protected treat as: Unsafe\n",
      "\tFiles allowed in pwd-protected archives: \n",
      "\tDetect EXE inside archives: Enabled\n",
      "\tDetect OLE inside archives: Enabled\n",
      "\tScan emails: Enabled\n",
      "\tScan files inside mail messages: *.*\n",
      "\tDon't scan files inside mail messages: \n",
      "\tScan email headers: 1\n",
      "\tSuspect malformed emails: Enabled\n",
      "\tTreat partial emails as: Unsafe\n",
      "\tStop on decompression errors: Enabled\n",
      "\tMax email nested levels: 3\n",
      "\tMaximum timeout: 600\n",
      "\tReport spam tests: Disabled\n",
      "\tCommtouch query: 'Query & Update'\n",
      "\tVirus Outbreak Detection (VOD): Disabled\n",
      "\tCheck for grayware: Enabled, continue if grayware found: Yes\n",
      "\tSpam heuristics: Disabled\n",
      "\tSpam threshold: 9\n",
      "\tReport CtEngine RefID: Enabled\n",
      "\tRescan: No\n",
      "\tVirus Heuristics: No\n",
      "\tVirus Sandbox: No\n",
  };
  size_t at = 0;
  for (const std::string& line : expected) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << log;
    if (found != std::string::npos) at = found + line.size();
  }
}

}  // namespace
}  // namespace nvavsd
