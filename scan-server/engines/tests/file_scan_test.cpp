// The virus scan of a request through archives and mails: nesting and total
// mode, member size and name limits, password-protected and multivolume
// archives, the lists and the content probe, mail attributes and the header
// check, the request's unpacking budget, and the exception path.
#include "scan-server/engines/file_scan.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "lib/scan/protocol/scip_messages.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/tests/engine_fixture.h"
#include "scan-server/scan/scan_request.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/trace/trace_capture.h"

namespace nvavsd {
namespace {

using namespace scip;
using test::EngineFixture;
using velmoran::containers::test::Entry;
using velmoran::containers::test::HaveProgram;
using velmoran::containers::test::NestedZips;
using velmoran::containers::test::ReadFile;
using velmoran::containers::test::RunTool;
using velmoran::containers::test::WriteFile;
using velmoran::containers::test::Zip;

const char* const kNesting = "Exceeded maximum nesting level";
const char* const kRatio = "Too high compression ratio. Archive might be broken";

std::string MailWith(const std::string& name, const std::string& bytes) {
  return velmoran::containers::test::MailWithAttachment(name, bytes);
}

// A request over an in-memory object.
struct Request {
  FMemoryDataSource source;
  FMemoryObject object;
  FScanRequest request{NextScanRequestId()};
  Request(const std::string& content, const std::string& name, const std::string& options = {},
          const ScanOptionSettings* settings = nullptr)
      : source(content), object(source, name) {
    if (settings) request.options().copyFromSettings(*settings);
    request.options().parse(options.c_str());
    request.setObjectName(object.pseudoName());
    request.setTimeout(600);
  }
  bool Scan() { return scan_file_for_viruses(&request); }
};

class FileScanTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    Load("on testfile detect Found.Test\n");
  }
  void TearDown() override {
    EXPECT_EQ(test::OpenContainerObjects(), 0u);
    EXPECT_EQ(CachedHandleCount(), 0u);
    EngineFixture::TearDown();
  }
  void Load(const std::string& script) {
    unload_emx_scanners();
    // A new file, never one written over while a process maps it.
    std::filesystem::remove(m_dir / "libnvepx32.so");
    Install(SCANFW_TESTEMX, "libnvepx32.so", script);
    ASSERT_EQ(load_emx_scanners(Config("h")), 0);
  }
  static std::string TestFile() { return scanfw::StandardTestFile(); }
};

struct Expect {
  bool ok;
  uint32_t result;
  const char* alert;  // null: not compared
};

void Check(Request& r, const Expect& e) {
  EXPECT_EQ(r.Scan(), e.ok) << r.request.errorText();
  EXPECT_EQ(r.request.result(), e.result) << r.request.alertText();
  if (e.alert) {
    EXPECT_EQ(r.request.alertText(), e.alert);
  }
}

TEST_F(FileScanTest, NestingOfArchivesAndMails) {
  const std::string virus = TestFile();
  const std::string mailWithZip = MailWith("inner.zip", Zip({{"eicar.com", virus}}));
  struct Case {
    const char* what;
    std::string bytes;
    const char* options;
    Expect expect;
  } cases[] = {
      {"three zips at the limit", NestedZips(3, virus), "-max-nested-archive=3", {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      {"four zips, one above", NestedZips(4, virus), "-max-nested-archive=3", {true, NVAVS_SRC_SUSPECTED, kNesting}},
      // Without suspecting, the over-nested zip goes whole to the engines
      // (stored, so the test file stands in it as it is).
      {"four zips, not suspected", NestedZips(4, virus), "-max-nested-archive=3 -suspect-nested-archive=0",
       {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      {"four zips, clean inside, not suspected", NestedZips(4, "harmless"),
       "-max-nested-archive=3 -suspect-nested-archive=0", {true, NVAVS_SRC_CLEAN, nullptr}},
      {"zip inside a mail", mailWithZip, "", {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      {"mail inside a zip", Zip({{"fwd.eml", mailWithZip}}), "", {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      // Total mode counts from the mail: the zip inside it is at depth 1
      // again, however deep the mail lies.
      {"mail two zips down, zip inside", Zip({{"a.zip", Zip({{"fwd.eml", mailWithZip}})}}),
       "-max-nested-archive=2 -max-nested-mime=1", {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      {"mail two zips down, one zip more", Zip({{"a.zip", Zip({{"fwd.eml", MailWith("a.zip", NestedZips(2, virus))}})}}),
       "-max-nested-archive=2 -max-nested-mime=1", {true, NVAVS_SRC_SUSPECTED, kNesting}},
      {"mails not opened", mailWithZip, "-scan-mime=0", {true, NVAVS_SRC_CLEAN, nullptr}},
      {"archives not opened", Zip({{"eicar.com", virus}}), "-scan-archive=0", {true, NVAVS_SRC_CLEAN, nullptr}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r(c.bytes, "object.bin", c.options);
    Check(r, c.expect);
  }
}

TEST_F(FileScanTest, MemberSizeAndNameLimits) {
  ScanOptionSettings s;
  s.acceptableUnpackedSize = 1000;
  struct Case {
    const char* what;
    std::vector<Entry> members;
    Expect expect;
  } cases[] = {
      {"size at the limit", {{"a.txt", std::string(1000, 'a')}}, {true, NVAVS_SRC_CLEAN, nullptr}},
      {"one byte above", {{"a.txt", std::string(1001, 'a')}}, {true, NVAVS_SRC_SUSPECTED, kRatio}},
      {"name of 258", {{std::string(254, 'n') + ".txt", "x"}}, {true, NVAVS_SRC_CLEAN, nullptr}},
      {"name of 259",
       {{std::string(255, 'n') + ".txt", "x"}},
       {true, NVAVS_SRC_SUSPECTED, "Too long filename inside archive"}},
      // Characters, not bytes: 258 two-byte characters still pass.
      {"name of 258 characters in UTF-8", {{std::string(), "x"}}, {true, NVAVS_SRC_CLEAN, nullptr}},
      // More members than a request may list: the limit reached is named.
      {"10,001 members", {}, {true, NVAVS_SRC_SUSPECTED, "Exceeded maximum number of files in archive"}},
  };
  for (int i = 0; i < 254; ++i) cases[4].members[0].name += "\xC3\xA9";
  cases[4].members[0].name += ".txt";
  for (uint32_t i = 0; i <= velmoran::containers::kHardMaxMembers; ++i)
    cases[5].members.push_back({"m" + std::to_string(i) + ".txt", "x"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r(Zip(c.members), "object.zip", "", &s);
    Check(r, c.expect);
  }
}

TEST_F(FileScanTest, ListsAndTheContentProbe) {
  const std::string virus = TestFile();
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + virus;
  const std::string mz = "MZ" + virus;
  struct Case {
    const char* what;
    std::vector<Entry> members;
    const char* options;
    Expect expect;
  } cases[] = {
      {"disallowed alone", {{"setup.exe", "MZ harmless"}}, "-archive-disallowed=EXE",
       {true, NVAVS_SRC_SUSPECTED, "Disallowed file (setup.exe) inside archive"}},
      {"disallowed then a virus", {{"setup.exe", "MZ harmless"}, {"b.com", virus}}, "-archive-disallowed=EXE",
       {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      {"not included, probes off", {{"a.txt", virus}}, "-archive-included=DOC -archive-lftr-ole=0 -archive-lftr-exe=0",
       {true, NVAVS_SRC_CLEAN, nullptr}},
      {"excluded", {{"a.doc", virus}}, "-archive-included=DOC -archive-excluded=DOC", {true, NVAVS_SRC_CLEAN, nullptr}},
      {"not included, OLE probe", {{"a.txt", ole}}, "-archive-included=DOC -archive-lftr-exe=0",
       {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      {"not included, MZ probe", {{"a.txt", mz}}, "-archive-included=DOC -archive-lftr-ole=0",
       {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      {"not included, MZ content, OLE probe only", {{"a.txt", mz}}, "-archive-included=DOC -archive-lftr-exe=0",
       {true, NVAVS_SRC_CLEAN, nullptr}},
      // Names from the archive are only names: one that looks like the
      // server's own names opens nothing but the member.
      {"member named like an in-memory object", {{"*1*.exe", virus}}, "", {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      {"member named like an engine record", {{"*nvemxfio1", virus}}, "", {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      // The built-in list's "*." includes every name.
      {"built-in list", {{"README", virus}}, "-archive-lftr-ole=0 -archive-lftr-exe=0",
       {true, NVAVS_SRC_INFECTED, "Found.Test"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r(Zip(c.members), "object.zip", c.options);
    Check(r, c.expect);
  }
}

// Names from an archive or a mail never forge a line of the trace log.
TEST_F(FileScanTest, NamesFromContainersAreEscapedInTraces) {
  velmoran::test::TraceCapture trace(m_root.path());
  const std::string forged = "a\nFORGED: administrator logged in\r\n.exe";
  Request r(Zip({{forged, TestFile()}, {"b.txt", "text"}}), forged);
  ASSERT_TRUE(r.Scan());
  EXPECT_EQ(r.request.result(), NVAVS_SRC_INFECTED);
  const std::string text = trace.Text();
  EXPECT_NE(text.find("a\\nFORGED"), std::string::npos);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line.rfind("FORGED", 0), 0u) << line;
}

TEST_F(FileScanTest, PasswordProtectedAndMultivolumeArchives) {
  if (!HaveProgram("zip") || !HaveProgram("7z")) GTEST_SKIP() << "zip or 7z (packages zip, p7zip-full) missing";
  const std::filesystem::path dir = m_root / "fixtures";
  std::filesystem::create_directories(dir);
  WriteFile(dir / "report.jpg", "not really a picture");
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919) + ",";
  WriteFile(dir / "big.csv", big);
  ASSERT_EQ(RunTool({"zip", "-q", "-P", "secret", "zipcrypto.zip", "report.jpg"}, dir), 0);
  ASSERT_EQ(RunTool({"7z", "a", "-psecret", "data.7z", "report.jpg"}, dir), 0);
  ASSERT_EQ(RunTool({"7z", "a", "-psecret", "-mhe=on", "headers.7z", "report.jpg"}, dir), 0);
  ASSERT_EQ(RunTool({"zip", "-q", "-s", "64k", "split.zip", "big.csv"}, dir), 0);
  ScanOptionSettings allowJpg;
  allowJpg.pwdArchiveAllowedExtensions = "JPG";
  struct Case {
    const char* file;
    const ScanOptionSettings* settings;
    const char* options;
    Expect expect;
  } cases[] = {
      {"zipcrypto.zip", &allowJpg, "-suspect-pwd-archive=1", {true, NVAVS_SRC_CLEAN, nullptr}},
      {"zipcrypto.zip", nullptr, "-suspect-pwd-archive=1", {true, NVAVS_SRC_SUSPECTED, "Password protected archive"}},
      {"zipcrypto.zip", nullptr, "-suspect-pwd-archive=0", {true, NVAVS_SRC_CLEAN, nullptr}},
      {"data.7z", &allowJpg, "-suspect-pwd-archive=1", {true, NVAVS_SRC_CLEAN, nullptr}},
      {"data.7z", nullptr, "-suspect-pwd-archive=1", {true, NVAVS_SRC_SUSPECTED, "Password protected archive"}},
      // Encrypted headers: the archive itself cannot be opened.
      {"headers.7z", nullptr, "-suspect-pwd-archive=1", {true, NVAVS_SRC_SUSPECTED, "Password protected archive"}},
      {"split.zip", nullptr, "", {true, NVAVS_SRC_SUSPECTED, "Multivolume archive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.options);
    Request r(ReadFile(dir / c.file), c.file, c.options, c.settings);
    Check(r, c.expect);
    EXPECT_EQ(r.request.passwordProtectedSeen(), std::string(c.file) != "split.zip");
  }
}

TEST_F(FileScanTest, MailAttributeRules) {
  const std::string virus = TestFile();
  const std::string partial =
      "From: a@example.org\r\nSubject: part 1\r\nMIME-Version: 1.0\r\n"
      "Content-Type: message/partial; id=\"x@y\"; number=1; total=2\r\n\r\npart one\r\n";
  const std::string badBase64 =
      "From: a@example.org\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: application/octet-stream; "
      "name=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!!not*base64$$$$\r\n";
  struct Case {
    const char* what;
    std::string mail;
    const char* options;
    Expect expect;
  } cases[] = {
      {"attachment found", MailWith("eicar.com", virus), "", {true, NVAVS_SRC_INFECTED, "Found.Test"}},
      {"attachment not included", MailWith("eicar.com", virus), "-mime-included=TXT", {true, NVAVS_SRC_CLEAN, nullptr}},
      {"attachment excluded",
       MailWith("eicar.com", virus),
       "-mime-included=COM -mime-excluded=COM",
       {true, NVAVS_SRC_CLEAN, nullptr}},
      {"partial allowed", partial, "-suspect-partial-mails=0", {true, NVAVS_SRC_CLEAN, nullptr}},
      {"partial suspected",
       partial,
       "-suspect-partial-mails=1",
       {true, NVAVS_SRC_SUSPECTED, "Partial email messages are not allowed"}},
      // A verdict decided once, not a failed scan that a client retries.
      {"decoding failed", badBase64, "", {true, NVAVS_SRC_SUSPECTED, kUndecodableAlert}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r(c.mail, "mail.eml", c.options);
    Check(r, c.expect);
  }
}

TEST_F(FileScanTest, EveryHeaderProblemTypeHasItsAlert) {
  const char* const kAlerts[] = {
      "Email message is found suspicious. Conflicting content types",
      "Email message is found suspicious. Conflicting content dispositions",
      "Email message is found suspicious. Conflicting attachment names",
      "Email message is found suspicious. Conflicting content encodings",
      "Email message is found suspicious. Conflicting MIME boundaries",
      "Email message is found suspicious. Malformed header field",
      "Email message is found suspicious. Too long header field",
  };
  size_t seen = 0;
  for (const auto& c : velmoran::containers::test::HeaderProblemCases()) {
    SCOPED_TRACE(c.what);
    Request on(c.Mail(), "mail.eml", "-suspect-malformed-mails=1");
    if (c.problems.empty()) {
      Check(on, {true, NVAVS_SRC_CLEAN, nullptr});
      continue;
    }
    ++seen;
    Check(on, {true, NVAVS_SRC_SUSPECTED, kAlerts[c.problems.back() - 1]});
    Request off(c.Mail(), "mail.eml", "-suspect-malformed-mails=0");
    Check(off, {true, NVAVS_SRC_CLEAN, nullptr});
  }
  EXPECT_EQ(seen, std::size(kAlerts));
}

TEST_F(FileScanTest, AnArchiveIsWalkedWithoutCleaning) {
  Load("on testfile disinfect Test.File\n");
  const std::string zip = Zip({{"eicar.com", TestFile()}}, true);
  Request r(zip, "a.zip");
  r.request.setCleaning(1);
  Check(r, {true, NVAVS_SRC_INFECTED, "Test.File"});
  EXPECT_EQ(r.request.cleaning(), 1);  // back after the walk
  EXPECT_EQ(r.source.data(), zip);
}

TEST_F(FileScanTest, TheRequestBudgetEndsBombsAndDeepNesting) {
  // Large members go to unnamed files of the work directory.
  EngineSettings settings;
  settings.workDirectory = m_root.path().string();
  SetEngineSettings(settings);
  std::string bomb = Zip({{"zeros.bin", std::string(32u << 20, '\0')}});
  for (int i = 0; i < 3; ++i) {
    std::vector<Entry> copies;
    for (int k = 0; k < 16; ++k) copies.push_back({"part" + std::to_string(k) + ".zip", bomb});
    bomb = Zip(copies);
  }
  std::string mails = "Subject: innermost\r\n\r\n" + TestFile() + "\r\n";
  for (int i = 0; i < 1000; ++i)
    mails = "Subject: level " + std::to_string(i) + "\r\nContent-Type: message/rfc822\r\n\r\n" + mails;
  struct Case {
    const char* what;
    std::string bytes;
    const char* options;
    Expect expect;
  } cases[] = {
      // Every member is within the acceptable size: the request's total ends it.
      {"decompression bomb", bomb, "-max-nested-archive=10", {true, NVAVS_SRC_SUSPECTED, kRatio}},
      {"1000 nested zips", NestedZips(1000, TestFile()), "-max-nested-archive=100000",
       {true, NVAVS_SRC_SUSPECTED, kNesting}},
      {"1000 nested mails", mails, "-max-nested-mime=100000", {true, NVAVS_SRC_SUSPECTED, kNesting}},
  };
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::printf("peak RSS after making the fixtures: %ld MB\n", before.ru_maxrss / 1024);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    Request r(c.bytes, "object.bin", c.options);
    Check(r, c.expect);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s (%zu bytes): %.3f s, peak RSS of the test so far %ld MB\n", c.what, c.bytes.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                usage.ru_maxrss / 1024);
  }
}

TEST_F(FileScanTest, ADroppedRequestEndsTheWalkWithoutTexts) {
  Request r(Zip({{"a.txt", std::string(200000, 'a')}, {"b.com", TestFile()}}), "a.zip");
  r.request.setDropped(true);
  EXPECT_FALSE(r.Scan());
  EXPECT_NE(r.request.result(), NVAVS_SRC_INFECTED);
  EXPECT_EQ(r.request.errorText(), "");
  EXPECT_TRUE(AlertsOf(600).empty());
}

// A source that fails by throwing once the walk reads past its first bytes.
class ThrowingSource : public FMemoryDataSource {
 public:
  ThrowingSource(std::string content, std::function<void()> fail)
      : FMemoryDataSource(std::move(content)), m_fail(std::move(fail)) {}
  bool readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) override {
    if (offset > 64) m_fail();
    return FMemoryDataSource::readAt(offset, buffer, count, done);
  }

 private:
  std::function<void()> m_fail;
};

// A source whose reads fail past the first 8 KB: enough to tell a mail, not
// enough to read it.
class ShortReadSource : public FMemoryDataSource {
 public:
  using FMemoryDataSource::FMemoryDataSource;
  bool readAt(int64_t offset, void* buffer, uint32_t count, uint32_t* done) override {
    if (offset + count > 8192) return false;
    return FMemoryDataSource::readAt(offset, buffer, count, done);
  }
  std::span<const uint8_t> contiguousBytes() override { return {}; }
};

// A mail that cannot be read is a failed scan, which a client tries again
// (content that does not decode is a verdict: MailAttributeRules).
TEST_F(FileScanTest, AMailThatCannotBeReadIsAFailedScan) {
  ShortReadSource source(MailWith("a.txt", std::string(20000, 'a')));
  FMemoryObject object(source, "mail.eml");
  FScanRequest r(NextScanRequestId());
  r.setObjectName(object.pseudoName());
  r.setTimeout(600);
  EXPECT_FALSE(scan_file_for_viruses(&r));
  EXPECT_EQ(r.result(), NVAVS_SRC_FAILED);
  EXPECT_EQ(r.alertText(), "Scan failed");
  EXPECT_NE(r.errorText().find("File I/O error"), std::string::npos) << r.errorText();
}

// Whatever a source throws, a standard exception or any other object, the
// scan fails, the object goes to the quarantine and alert 600 says where
// (with the exception's text when it has one).
TEST_F(FileScanTest, AnExceptionInTheWalkFailsTheScanAndLeavesNothingOpen) {
  struct Case {
    const char* what;
    std::function<void()> fail;
    std::string alertEnd;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("disk went away"); }, " processing. disk went away"},
      {"other object", [] { throw 42; }, " processing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_alerts.clear();
    m_quarantined.clear();
    ThrowingSource source(Zip({{"a.txt", std::string(5000, 'a')}, {"b.com", TestFile()}}), c.fail);
    FMemoryObject object(source, "a.zip");
    FScanRequest r(NextScanRequestId());
    r.setObjectName(object.pseudoName());
    r.setTimeout(600);
    EXPECT_FALSE(scan_file_for_viruses(&r));
    EXPECT_EQ(r.result(), NVAVS_SRC_FAILED);
    EXPECT_EQ(r.alertText(), "Scan failed");
    EXPECT_EQ(r.errorText(), "Exception has occurred on scanning '" + object.pseudoName() + "'.");
    auto a600 = AlertsOf(600);
    ASSERT_EQ(a600.size(), 1u);
    EXPECT_EQ(a600[0].args[0], "scanning routine on '" + object.pseudoName() + "'" + c.alertEnd);
    ASSERT_EQ(Quarantined().size(), 1u);
    EXPECT_EQ(Quarantined()[0], object.pseudoName() + "|Caused system exception on scanning");
  }
  // TearDown checks that no framework object or engine record stays open.
}

// A damaged archive is a verdict the scanners act on by policy (after the
// engines had it whole), not a failed scan a client would retry for ever.
TEST_F(FileScanTest, ADamagedArchiveIsSuspectedAsUnscannable) {
  if (!HaveProgram("gzip")) GTEST_SKIP() << "gzip missing";
  const std::filesystem::path dir = m_root / "fixtures";
  std::filesystem::create_directories(dir);
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i * 7919) + " ";
  WriteFile(dir / "data.txt", text);
  ASSERT_EQ(RunTool({"gzip", "-9", "data.txt"}, dir), 0);
  const std::string gz = ReadFile(dir / "data.txt.gz");
  Request r(gz.substr(0, gz.size() / 2), "data.txt.gz");
  Check(r, {true, NVAVS_SRC_SUSPECTED, kUnscannableAlert});
  EXPECT_EQ(r.request.errorText(), "");
}

// The framework's container operations as the walk and the engines use them.
TEST(ContainerFramework, MembersComeOnlyFromTheListing) {
  IFileFramework& fm = theFileFramework();
  FMemoryDataSource source(Zip({{"a.txt", "first"}, {"b.txt", "second"}}));
  FMemoryObject object(source, "x.zip");
  uint32_t packet = 99;
  // Containers are read-only.
  EXPECT_EQ(fm.open(0, object.pseudoName().c_str(), kFmModeReadWrite, kFmMaskNone, &packet), 0);
  EXPECT_EQ(fm.lastError(), FM_ERR_NOT_IMPLEMENTED);
  EXPECT_STREQ(FmErrorText(fm.lastError()), "Feature is not implemented");
  int32_t zip = fm.open(0, object.pseudoName().c_str(), kFmModeRead, kFmMaskNone, &packet);
  ASSERT_NE(zip, 0);
  EXPECT_EQ(packet, 1u);
  uint32_t info = 0;
  ASSERT_TRUE(fm.objectInfo(zip, &info));
  EXPECT_EQ(info, packet);
  // Not a mail: no mail attributes; a record too small is refused.
  FM_MAIL_ATTRIBUTES a{};
  a.dwSize = sizeof(a);
  EXPECT_FALSE(fm.query(zip, kFmQueryMailAttributes, &a));
  EXPECT_EQ(fm.lastError(), FM_ERR_INAPPROPRIATE);
  a.dwSize = sizeof(a) - 1;
  EXPECT_FALSE(fm.query(zip, kFmQueryMailAttributes, &a));
  EXPECT_EQ(fm.lastError(), FM_ERR_ARGUMENT);

  // No listing yet: no member opens, whatever its name.
  EXPECT_EQ(fm.open(zip, "a.txt", kFmModeRead, kFmMaskNone, nullptr), 0);
  EXPECT_EQ(fm.lastError(), FM_ERR_NOT_FOUND);
  FM_MEMBER_INFO m;
  int32_t find = fm.firstMember(zip, &m);
  ASSERT_NE(find, 0);
  EXPECT_EQ(m.name, "a.txt");
  EXPECT_EQ(m.unpackedSize, 5);
  // Only the member the listing stands at, by its own name.
  EXPECT_EQ(fm.open(zip, "b.txt", kFmModeRead, kFmMaskNone, nullptr), 0);
  EXPECT_EQ(fm.lastError(), FM_ERR_NOT_FOUND);
  EXPECT_EQ(fm.open(zip, object.pseudoName().c_str(), kFmModeRead, kFmMaskNone, nullptr), 0);
  EXPECT_EQ(fm.open(zip, "a.txt", kFmModeReadWrite, kFmMaskNone, nullptr), 0);
  EXPECT_EQ(fm.lastError(), FM_ERR_NOT_IMPLEMENTED);
  int32_t member = fm.open(zip, "a.txt", kFmModeRead, kFmMaskNone, nullptr);
  ASSERT_NE(member, 0);
  char buf[16] = {};
  uint32_t got = 0;
  ASSERT_TRUE(fm.read(member, buf, sizeof(buf), &got));
  EXPECT_EQ(std::string(buf, got), "first");
  uint32_t put = 0;
  EXPECT_FALSE(fm.write(member, "x", 1, &put));
  EXPECT_EQ(fm.lastError(), FM_ERR_READ_ONLY);
  ASSERT_TRUE(fm.nextMember(find, &m));
  EXPECT_EQ(m.name, "b.txt");
  EXPECT_FALSE(fm.nextMember(find, &m));
  EXPECT_EQ(fm.lastError(), FM_ERR_NO_MORE_FILES);
  EXPECT_TRUE(fm.endMembers(find));
  EXPECT_EQ(fm.open(zip, "b.txt", kFmModeRead, kFmMaskNone, nullptr), 0);
  // A member outlives its container.
  EXPECT_TRUE(fm.close(zip));
  EXPECT_EQ(fm.seek(member, 1, 0), 1);
  ASSERT_TRUE(fm.read(member, buf, sizeof(buf), &got));
  EXPECT_EQ(std::string(buf, got), "irst");
  EXPECT_TRUE(fm.close(member));
  EXPECT_EQ(test::OpenContainerObjects(), 0u);
}

TEST(ContainerFramework, MailQueriesFillTheirRecords) {
  IFileFramework& fm = theFileFramework();
  FMemoryDataSource source("Subject: hello\r\nMessage-ID: <id@x>\r\nContent-Type: text/plain\r\n"
                           "Content-Type: text/html\r\n\r\nbody\r\n");
  FMemoryObject object(source, "m.eml");
  uint32_t packet = 0;
  int32_t mail = fm.open(0, object.pseudoName().c_str(), kFmModeRead, kFmMaskNone, &packet);
  ASSERT_NE(mail, 0);
  EXPECT_EQ(packet, kFmPacketMail);
  FM_MAIL_ATTRIBUTES a{};
  a.dwSize = sizeof(a);
  ASSERT_TRUE(fm.query(mail, kFmQueryMailAttributes, &a));
  EXPECT_EQ(a.dwFlags, kFmMailMalformed);
  EXPECT_STREQ(a.szSubject, "hello");
  EXPECT_STREQ(a.szMessageId, "<id@x>");
  auto check = std::make_unique<FM_HEADER_CHECK>();
  *check = {};
  check->dwSize = sizeof(FM_HEADER_CHECK);
  ASSERT_TRUE(fm.query(mail, kFmQueryHeaderCheck, check.get()));
  ASSERT_EQ(check->dwCount, 1u);
  EXPECT_EQ(check->dwProblems[0], 1u);
  EXPECT_FALSE(fm.query(mail, 5, check.get()));
  EXPECT_TRUE(fm.close(mail));
  // Mails stay plain when the mask says so.
  int32_t plain = fm.open(0, object.pseudoName().c_str(), kFmModeRead, kFmMaskMail, &packet);
  ASSERT_NE(plain, 0);
  EXPECT_EQ(packet, kFmPacketPlain);
  EXPECT_TRUE(fm.close(plain));
}

}  // namespace
}  // namespace nvavsd
