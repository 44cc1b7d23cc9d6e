// The verdict cache with the real libclamav and libyara modules behind the
// server's walk and engine loop: an entry answers only for the reading that
// made it, a hit really skips the engines (and an inner object's subtree),
// what the rule engine finds in inner objects is found on every repeat, and
// a new database set, the server's reload or a module's own, drops what the
// cache knew.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/scan/protocol/scip_messages.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/file_scan.h"
#include "scan-server/engines/scratch_folder.h"
#include "scan-server/engines/tests/engine_fixture.h"
#include "scan-server/engines/verdict_cache.h"
#include "scan-server/scan/scan_request.h"
#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/mail_shapes.h"

namespace nvavsd {
namespace {

using namespace scip;
namespace fx = velmoran::containers::test;
namespace sh = velmoran::test::shapes;

// The whole-mail net of a scanner: the mail as received, opened by the
// engines' own parsers.
constexpr const char* kNet = "-max-nested-mime=0 -scan-mime=1 -scan-archive=1";

struct Outcome {
  bool ok = false;
  uint32_t result = 0;
  std::string alert;
};

class VerdictCacheTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (!std::filesystem::exists(scanfw::kClamTestBinary)) GTEST_SKIP() << "clamav-testfiles is not installed";
    Install(SCANFW_CLAMAV_MODULE, "libnvepx32.so");
    Install(SCANFW_YARA_MODULE, "libnvdvx.so");
    std::string error;
    ASSERT_TRUE(scanfw::WriteTestDatabase(m_dir.string(), scanfw::kClamTestBinary, &error)) << error;
    ASSERT_TRUE(scanfw::WriteTestRules(m_dir.string(), &error)) << error;
    EngineHooks hooks = GetEngineHooks();
    hooks.engineScanned = [this](int32_t id) {
      std::lock_guard<std::mutex> l(m_scannedLock);
      ++m_scanned[id];
    };
    SetEngineHooks(hooks);
    ASSERT_EQ(load_emx_scanners(Config("hg")), 0);
    for (int32_t id : {kEngineIdTervel, kEngineIdDuovex}) {
      FScanModule* m = g_theScanners.find(id);
      ASSERT_NE(m, nullptr) << id;
      ASSERT_EQ(m->status(), kEngineStatusWorking) << m->lastError();
      ASSERT_TRUE(m->contentVerdicts()) << id;
    }
    test::ResetVerdictCache();
    m_binary = fx::ReadFile(scanfw::kClamTestBinary);
  }
  void TearDown() override {
    EngineFixture::TearDown();
    ReleaseEngineScratchFolder();
  }

  // One request over `bytes` named `name`, the server's defaults with
  // `options` on top.
  static Outcome Scan(const std::string& bytes, const std::string& name, const std::string& options) {
    FMemoryDataSource source(bytes);
    FMemoryObject object(source, name);
    FScanRequest r(NextScanRequestId());
    r.options().parse(options.c_str());
    r.setObjectName(object.pseudoName());
    r.setTimeout(300);
    Outcome o;
    o.ok = scan_file_for_viruses(&r);
    o.result = r.result();
    o.alert = r.alertText();
    return o;
  }

  std::map<int32_t, int> Scanned() {
    std::lock_guard<std::mutex> l(m_scannedLock);
    return m_scanned;
  }

  static std::string Attached(const std::string& subject, const std::string& name, const std::string& bytes) {
    return sh::Mail(subject, sh::Multi("b", {sh::Part("text/plain", "", "see the attachment\r\n"),
                                             sh::Part("application/octet-stream", "base64", sh::Base64(bytes), name)}));
  }
  // An mbox of three mails, the test binary attached to the third.
  std::string MailboxWithTheBinary() const {
    const std::string body = sh::Part("text/plain", "", "nothing here\r\n");
    return sh::Mbox({sh::Mail("first", body), sh::Mail("second", body), Attached("third", "data.bin", m_binary)});
  }

  std::mutex m_scannedLock;
  std::map<int32_t, int> m_scanned;
  std::string m_binary;
};

// An object read first under a reading that opens less (no archives, no
// mails, no rule engine, no grayware) and then under one that opens all:
// the second finds what is inside, whatever the first learned.
TEST_F(VerdictCacheTest, AnEntryAnswersOnlyForTheReadingThatMadeIt) {
  const std::string box = MailboxWithTheBinary();
  const std::string tgz = fx::MakeArchive("ustar", {{"mails.mbox", box}}, "gzip");
  const std::string zip = fx::Zip({{"mails.mbox", box}});
  const std::string pattern = "words " + scanfw::TextTestPattern() + " words\r\n";
  const std::string patternZip = fx::Zip({{"notes.txt", pattern}});
  const std::string greyware = "words " + scanfw::GreywareTestPattern() + " words\r\n";
  const std::string heuristics = "-virus-heuristics=1 ";
  struct Step {
    std::string bytes;
    std::string options;
    uint32_t result;
    std::string alert;
  };
  struct Case {
    const char* what;
    Step first;
    Step then;
  } cases[] = {
      {"no archives, then the net",
       {Attached("a", "mails.tgz", tgz), "-scan-archive=0", NVAVS_SRC_CLEAN, ""},
       {Attached("a", "mails.tgz", tgz), kNet, NVAVS_SRC_INFECTED, scanfw::kTestBinaryDetection}},
      {"no mails, then the net",
       {zip, "-scan-mime=0", NVAVS_SRC_CLEAN, ""},
       {Attached("b", "mails.zip", zip), kNet, NVAVS_SRC_INFECTED, scanfw::kTestBinaryDetection}},
      {"no rule engine, then the walk with it",
       {Attached("c", "notes.zip", patternZip), "-virus-heuristics=0", NVAVS_SRC_CLEAN, ""},
       {Attached("c", "notes.zip", patternZip), heuristics, NVAVS_SRC_INFECTED, scanfw::kTextPatternDetection}},
      {"no rule engine, then the net with it",
       {Attached("d", "notes.zip", patternZip), "-virus-heuristics=0 " + std::string(kNet), NVAVS_SRC_CLEAN, ""},
       {Attached("d", "notes.zip", patternZip), heuristics + kNet, NVAVS_SRC_INFECTED,
        scanfw::kTextPatternDetection}},
      {"no grayware, then grayware",
       {Attached("e", "notes.txt", greyware), heuristics + "-greyware-check=0 " + kNet, NVAVS_SRC_CLEAN, ""},
       {Attached("e", "notes.txt", greyware), heuristics + "-greyware-check=1 " + kNet, NVAVS_SRC_GREYWARE,
        scanfw::kGreywarePatternDetection}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Step* s : {&c.first, &c.then}) {
      const Outcome o = Scan(s->bytes, "mail.eml", s->options);
      EXPECT_TRUE(o.ok);
      EXPECT_EQ(o.result, s->result) << s->options;
      EXPECT_EQ(o.alert, s->alert) << s->options;
    }
  }
  EXPECT_GT(GetVerdictCacheCounters().learned, 0u);
}

// A known object skips every engine; an object libclamav takes out that
// the walk's request for the same part already read under the same reading
// is passed over, with all that is in it.
TEST_F(VerdictCacheTest, AKnownObjectSkipsTheEngines) {
  const std::string options = "-virus-heuristics=1";
  const std::string text = "a plain note, nothing in it\r\n";
  ASSERT_EQ(Scan(text, "note.txt", options).result, NVAVS_SRC_CLEAN);
  const std::map<int32_t, int> once{{kEngineIdTervel, 1}, {kEngineIdDuovex, 1}};
  EXPECT_EQ(Scanned(), once);
  const VerdictCacheCounters before = GetVerdictCacheCounters();
  ASSERT_EQ(Scan(text, "note.txt", options).result, NVAVS_SRC_CLEAN);
  EXPECT_EQ(Scanned(), once);
  EXPECT_EQ(GetVerdictCacheCounters().hits, before.hits + 1);

  // The walk's part requests (a leaf given whole with archives and mails
  // open; an archive walked member by member), then the net over a mail
  // that carries the same parts: the mail and the archive are new, the
  // leaf and the members, decoded or unpacked, are known and passed over.
  const std::string leaf = "<html><body>" + std::string(3000, 'x') + "</body></html>\r\n";
  const std::string zip = fx::Zip({{"a.txt", "first member\r\n"}, {"b.txt", "second member\r\n"}});
  // As a scanner asks: grayware reported on the parts, reported and gone
  // on past on the whole mail (the same reading while nothing is found).
  ASSERT_EQ(Scan(leaf, "page.html", options + " -greyware-check=1").result, NVAVS_SRC_CLEAN);
  ASSERT_EQ(Scan(zip, "parts.zip", options + " -greyware-check=1").result, NVAVS_SRC_CLEAN);
  const VerdictCacheCounters walked = GetVerdictCacheCounters();
  const std::map<int32_t, int> afterWalk = Scanned();
  const std::string mail = sh::Mail("net", sh::Multi("b", {sh::Part("text/html", "base64", sh::Base64(leaf), "page.html"),
                                                           sh::Part("application/zip", "base64", sh::Base64(zip),
                                                                    "parts.zip")}));
  ASSERT_EQ(Scan(mail, "mail.eml", options + " -greyware-check=2 " + kNet).result, NVAVS_SRC_CLEAN);
  EXPECT_EQ(GetVerdictCacheCounters().hits, walked.hits + 3);
  // The engines were asked for the mail alone (its inner objects are no
  // engine calls of their own).
  std::map<int32_t, int> expected = afterWalk;
  ++expected[kEngineIdTervel];
  ++expected[kEngineIdDuovex];
  EXPECT_EQ(Scanned(), expected);
}

// The rule engine's pattern in an object libclamav takes out, at any
// depth, is found on the first scan and on every repeat under every
// reading, however the same bytes were read clean before.
TEST_F(VerdictCacheTest, InnerPatternsAreFoundOnEveryRepeat) {
  const std::string inner = "words " + scanfw::TextTestPattern() + " words\r\n";
  const std::string zip = fx::Zip({{"notes.txt", inner}});
  const std::string tgz = fx::MakeArchive("ustar", {{"notes.zip", zip}}, "gzip");
  const std::string mailInTgz = fx::MakeArchive("ustar", {{"fwd.eml", Attached("fwd", "notes.zip", zip)}}, "gzip");
  const std::vector<std::pair<const char*, std::string>> objects = {
      {"text attached", Attached("t", "notes.txt", inner)},
      {"in a zip", Attached("z", "notes.zip", zip)},
      {"in a zip in a tar.gz", Attached("g", "notes.tgz", tgz)},
      {"in a zip in a mail in a tar.gz", Attached("m", "fwd.tgz", mailInTgz)},
      {"in an mbox", sh::Mbox({sh::Mail("one", sh::Part("text/plain", "", "x\r\n")), Attached("two", "n.zip", zip)})},
  };
  const std::vector<std::string> readings = {"-virus-heuristics=1", std::string("-virus-heuristics=1 ") + kNet,
                                             "-virus-heuristics=1 -greyware-check=2"};
  // The same bytes read clean first where the rule engine does not look.
  for (const auto& [what, bytes] : objects)
    for (const std::string& options : {std::string("-virus-heuristics=0"), std::string(kNet)})
      EXPECT_EQ(Scan(bytes, "mail.eml", options).result, NVAVS_SRC_CLEAN) << what << " " << options;
  EXPECT_EQ(Scan(inner, "notes.txt", "-virus-heuristics=0").result, NVAVS_SRC_CLEAN);
  for (const auto& [what, bytes] : objects) {
    for (const std::string& options : readings) {
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(std::string(what) + " " + options + " round " + std::to_string(round));
        const Outcome o = Scan(bytes, "mail.eml", options);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.result, NVAVS_SRC_INFECTED);
        EXPECT_EQ(o.alert, scanfw::kTextPatternDetection);
      }
    }
  }
}

// A database set put in use drops what the cache knew: the server's own
// reload, and a module's reload of its own (announced by the module).
TEST_F(VerdictCacheTest, ANewDatabaseSetDropsWhatWasKnown) {
  FScanModule* clamav = g_theScanners.find(kEngineIdTervel);
  FScanModule* yara = g_theScanners.find(kEngineIdDuovex);
  ASSERT_TRUE(clamav && yara);
  const std::filesystem::path clamavDir = scanfw::DatabaseDirectory(m_dir.string() + "/", scanfw::kClamavEngineId);
  const std::filesystem::path yaraDir = scanfw::DatabaseDirectory(m_dir.string() + "/", scanfw::kYaraEngineId);
  struct Case {
    const char* what;
    std::string bytes;
    std::function<void(const std::string& bytes)> add;  // a signature that finds the bytes
    std::function<void()> reload;
    std::string detection;
  } cases[] = {
      {"the server reloads libclamav", "first harmless bytes\r\n",
       [&](const std::string& b) { std::ofstream(clamavDir / "new1.hdb") << scanfw::HashSignature(b, "New-One") << "\n"; },
       [&] { EXPECT_EQ(clamav->emxReloadDatabases(), 1); }, "New-One"},
      {"libclamav reloads by itself", "second harmless bytes\r\n",
       [&](const std::string& b) { std::ofstream(clamavDir / "new2.hdb") << scanfw::HashSignature(b, "New-Two") << "\n"; },
       [&] { EXPECT_EQ(clamav->entries().reloadDatabases(), 1); }, "New-Two"},
      {"libyara reloads by itself", "third harmless bytes with velmoran-new-marker\r\n",
       [&](const std::string&) {
         std::ofstream(yaraDir / "new3.yar")
             << "rule New_Three { meta: name = \"New-Three\" strings: $a = \"velmoran-new-marker\" condition: $a }\n";
       },
       [&] { EXPECT_EQ(yara->entries().reloadDatabases(), 1); }, "New-Three"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mail = Attached(c.what, "data.bin", c.bytes);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Scan(c.bytes, "data.bin", "-virus-heuristics=1").result, NVAVS_SRC_CLEAN);
      EXPECT_EQ(Scan(mail, "mail.eml", std::string("-virus-heuristics=1 ") + kNet).result, NVAVS_SRC_CLEAN);
    }
    ASSERT_GT(GetVerdictCacheCounters().entries, 0u);
    c.add(c.bytes);
    c.reload();
    EXPECT_EQ(GetVerdictCacheCounters().entries, 0u);
    Outcome o = Scan(c.bytes, "data.bin", "-virus-heuristics=1");
    EXPECT_EQ(o.result, NVAVS_SRC_INFECTED);
    EXPECT_EQ(o.alert, c.detection);
    o = Scan(Attached(c.what, "data.bin", c.bytes), "mail.eml", std::string("-virus-heuristics=1 ") + kNet);
    EXPECT_EQ(o.result, NVAVS_SRC_INFECTED);
    EXPECT_EQ(o.alert, c.detection);
  }
}

}  // namespace
}  // namespace nvavsd
