// The whole message under the part walk, through the Information Store host
// (exchis with libnvavsapi.so, a real nvavsd): what only the engines' own
// parsing of the whole message finds keeps it unserved and quarantined
// whole, as does a whole-message scan that fails; a file without a name
// that is not a text is scanned with body scanning off; a container whose
// decoded files would pass the store's largest item is not served.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "mime/codec.h"
#include "mime/uuencode.h"
#include "store-scanner/vsapi/alerts.h"
#include "store-scanner/vsapi/tests/store_host_fixture.h"
#include "tests/support/archive_fixtures.h"

namespace velmoran::storescan {
namespace {

using namespace itest;
namespace fx = velmoran::containers::test;

// A mail whose subject carries `subject` and whose parts are clean.
std::string MailAbout(const std::string& subject) {
  std::string mail = Mail("hello Ann", "notes.pdf", "nothing to see");
  const std::string plain = "Subject: report";
  mail.replace(mail.find(plain), plain.size(), "Subject: " + subject);
  return mail;
}

// Only the whole message carries the header block: the scripted engine
// finds WHOLEONLY and fails on WHOLEFAIL there and nowhere else.
class StoreWholeScripted : public StoreQuarantine {
 protected:
  void SetUp() override {
    StoreHost::SetUp();
    SetDword("ScanTimeout", 5);
    Prepare(
        "on testfile detect Velmoran-Test-File\non contains WHOLEONLY detect Whole.Only\n"
        "on contains WHOLEFAIL error 5\n",
        kPdfLists);
  }
};

TEST_F(StoreWholeScripted, AFindingOnlyTheWholeMessageShowsOrAFailedScanKeepsItUnserved) {
  if (!m_skip.empty()) GTEST_SKIP() << m_skip;
  const std::string clean = MailAbout("minutes");
  Deliver("clean", clean);
  Deliver("whole-only", MailAbout("about WHOLEONLY"));
  Deliver("whole-fail", MailAbout("about WHOLEFAIL"));

  std::string out;
  ASSERT_EQ(Read("clean", out), 0);
  EXPECT_EQ(out, clean);

  EXPECT_NE(Read("whole-only", out), 0);
  EXPECT_TRUE(out.empty());
  // Quarantined whole, and the administrator alerted with its name.
  ASSERT_TRUE(Eventually([&] { return m_vlt.Count() == 1; }, std::chrono::seconds(30)))
      << test::ReadFileBytes(m_root / "nvavsapi.log");
  const auto rows = m_vlt.Sql("SELECT ObjectId, Subject, MessageSize FROM Messages").rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].AsText(), "Message");
  EXPECT_EQ(rows[0][1].AsText(), "about WHOLEONLY");
  EXPECT_EQ(rows[0][2].AsInt(), static_cast<int64_t>(MailAbout("about WHOLEONLY").size()));
  EXPECT_TRUE(Eventually(
      [] {
        const std::vector<int> ids = test::AlertIdsFrom(oid::kProductArea);
        return std::find(ids.begin(), ids.end(), alerts::kInfectedObject.id) != ids.end();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(Stamp("whole-only"), "");

  EXPECT_NE(Read("whole-fail", out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Stamp("whole-fail"), "");
  EXPECT_EQ(m_vlt.Count(), 1);
}

class StoreWholeClam : public StoreHost {
 protected:
  void SetUp() override {
    StoreHost::SetUp();
    const std::string path = std::string(fx::kTestfiles) + "/clam.exe";
    if (!fs::exists(path)) GTEST_SKIP() << "clamav-testfiles is not installed";
    m_clam = fx::ReadFile(path);
  }
  std::string m_clam;
};

// A mail in a zip: real-time archive scanning is off (its default), so the
// walk sends the zip as it stands; the engines' own parsing of the whole
// message opens it. The same zip holding a clean mail is served as stored.
TEST_F(StoreWholeClam, AMailInAZipIsFoundByTheWholeMessageScan) {
  StartScanServer();
  StartHost();
  const std::string infected = fx::MailWithAttachment("clam.exe", m_clam, "forwarded");
  const std::string harmless = fx::MailWithAttachment("notes.txt", "just notes", "forwarded");
  const std::string zipped = fx::MailWithAttachment("mails.zip", fx::Zip({{"forwarded.eml", infected}}));
  const std::string clean = fx::MailWithAttachment("mails.zip", fx::Zip({{"forwarded.eml", harmless}}));
  Deliver("zipped", zipped);
  Deliver("clean", clean);
  std::string out;
  EXPECT_NE(Read("zipped", out), 0);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(Read("clean", out), 0);
  EXPECT_EQ(out, clean);
}

// With body scanning off, a file without a name inside a nested multipart
// that is not a text is scanned all the same: the walk finds it and the
// container is replaced, so the item is served without it.
TEST_F(StoreWholeClam, AnUnnamedFileIsScannedWithBodyScanningOff) {
  StartScanServer();
  ASSERT_TRUE(test::Set(std::string(oid::kRealtimeStoreScan) + oid::store_scan::kVirusScanMessageBody, "0"));
  StartHost();
  const std::string b64 = fx::Base64(m_clam);
  const std::string mail =
      "From: Bob Baker <bob@example.com>\r\nTo: Ann Archer <ann@example.com>\r\nSubject: nested\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n"
      "--a\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--a\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\ninner\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      b64 + "\r\n--b--\r\n\r\n--a--\r\n";
  Deliver("unnamed", mail);
  std::string out;
  ASSERT_EQ(Read("unnamed", out), 0) << test::ReadFileBytes(m_root / "nvavsapi.log");
  EXPECT_EQ(out.find(b64.substr(0, 60)), std::string::npos) << out.substr(0, 600);
  EXPECT_NE(out.find("see attached"), std::string::npos);
}

// A nested container whose text holds a uuencoded file: the text and the
// file decoded from it would hold more than the store's largest item, which
// the library does not hold for it.
TEST_F(StoreHost, AContainerWhoseFilesPassTheLargestItemIsNotServed) {
  // Only the reader's scan, whose worker goes on past the reader's deadline.
  SetDword("ProactiveScanning", 0);
  SetDword("ScanTimeout", 5);
  StartScanServer();
  StartHost();
  std::string data(vsapi::kMaxItemBytes * 9 / 20, '\0');
  uint32_t x = 12345;
  for (char& c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  mime::CMfcString uu;
  mime::UuencodeString(mime::CMfcString(data.data(), static_cast<uint32_t>(data.size())), uu, "data.bin", 0);
  data.clear();
  std::string mail =
      "From: Bob Baker <bob@example.com>\r\nTo: Ann Archer <ann@example.com>\r\nSubject: large\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n"
      "--a\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--a\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\n";
  mail.append(uu.data(), uu.length());
  mail += "\r\n--b--\r\n\r\n--a--\r\n";
  ASSERT_LT(mail.size(), vsapi::kMaxItemBytes);
  ASSERT_GT(mail.size() + uu.length() * 3 / 4, vsapi::kMaxItemBytes);
  Deliver("large", mail);
  std::string out;
  EXPECT_NE(Read("large", out), 0);
  EXPECT_TRUE(out.empty());
  // Refused by the library, not only by the host's deadline (a full scan of
  // it takes longer than ScanTimeout here).
  EXPECT_TRUE(Eventually(
      [&] {
        return test::ReadFileBytes(m_root / "nvavsapi.log").find("The container goes past a parse or size limit") !=
               std::string::npos;
      },
      std::chrono::seconds(180)));
}

}  // namespace
}  // namespace velmoran::storescan
