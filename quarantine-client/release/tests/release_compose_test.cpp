#include "quarantine-client/release/release_compose.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mime/body.h"
#include "mime/header_encode.h"
#include "platform/text.h"
#include "quarantine-client/mark/release_mark.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/spool_request.h"
#include "quarantine-client/release/tests/release_test_support.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using namespace velmoran::release;

using release_test::Read;
using release_test::Readers;
using release_test::Sha256Hex;

class ReleaseCompose : public ::testing::Test {
 protected:
  void SetUp() override {
    velmoran::mark::test::ForgetKey();
    velmoran::pickup::test::ResetCaches();
  }
  void TearDown() override { velmoran::mark::test::ForgetKey(); }
  velmoran::test::TempRoot m_root;
};

TEST(ReleaseAddresses, PlainAddressesOnly) {
  struct Case {
    const char* address;
    bool plain;
  } cases[] = {
      {"bob@example.test", true},
      {"first.last+tag@sub.example.test", true},
      {"\"quoted name\"@example.test", true},
      {"user@[192.0.2.1]", true},
      {"j\xC3\xBCrgen@b\xC3\xBC" "cher.example", true},
      {"bob@example.test\r\nBcc: eve@example.test", false},
      {"bob@example.test, eve@example.test", false},
      {"Bob <bob@example.test>", false},
      {"bob@example.test>", false},
      {"bob(comment)@example.test", false},
      {".bob@example.test", false},
      {"bob..x@example.test", false},
      {"bob@", false},
      {"@example.test", false},
      {"bob", false},
      {"\"a\"b\"@example.test", false},
      {"bob@exa mple.test", false},
      {"bob@example.test\x01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainAddress(c.address), c.plain) << c.address;
}

TEST(ReleaseAddresses, ToTextFoldsAndLeavesOutWhatIsNotPlain) {
  EXPECT_EQ(BuildToText({"a@x.test", "ex:/o=Org/cn=joe", "X500:CN=Joe", "b@x.test"}), "a@x.test, b@x.test");
  EXPECT_EQ(BuildToText({"x500:CN=Joe", "EX:/o=Org"}), "");
  EXPECT_EQ(BuildToText({"a@x.test\r\nBcc: e@x.test", "Eve <e@x.test>"}), "");
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("recipient" + std::to_string(i) + "@example.test");
  std::string to = BuildToText(many);
  size_t start = 0;
  size_t lines = 0;
  while (start < to.size()) {
    size_t end = to.find("\r\n", start);
    std::string line = to.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(line.size(), kToLineFold + 30) << line;
    if (lines > 0) {
      EXPECT_EQ(line[0], '\t');
    }
    ++lines;
    start = end == std::string::npos ? to.size() : end + 2;
  }
  EXPECT_GT(lines, 3u);
}

TEST(ReleaseHeader, VltIdFields) {
  EXPECT_EQ(VltIdPrefix(false, false, 4711) + ",none", "0,1,4711,none");
  EXPECT_EQ(VltIdPrefix(false, true, 4711) + ",none", "0,0,4711,none");
  EXPECT_EQ(VltIdPrefix(true, false, 4711), "1,1,4711");
  EXPECT_EQ(VltIdPrefix(true, true, 18446744073709551615ull), "1,0,18446744073709551615");
}

TEST(ReleaseHeader, HeaderEndOfAStoredMail) {
  struct Case {
    std::string mail;
    size_t end;
  } cases[] = {
      {"A: b\r\n\r\nbody", 6}, {"A: b\n\nbody", 5}, {"A: b\r\nC: d\r\n\r\n", 12},
      {"A: b\r\nno empty line\r\n", 0}, {"", 0}, {"\n\n", 1}, {"A: b\n\r", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindSMTPHeaderEnd(reinterpret_cast<const uint8_t*>(c.mail.data()), c.mail.size()), c.end) << c.mail;
  }
}

TEST(ReleaseHeader, DateReplacedOrAddedOthersKept) {
  std::string block = "Received: from a\r\nDate: Mon, 1 Jan 2001 00:00:00 +0000\r\nSubject: x\r\n";
  std::string replaced = ReplaceDate(block, 1700000000);
  EXPECT_EQ(replaced, "Received: from a\r\nDate: " + DateText(1700000000) + "\r\nSubject: x\r\n");
  EXPECT_EQ(ReplaceDate("Subject: x\r\n", 1700000000), "Subject: x\r\nDate: " + DateText(1700000000) + "\r\n");
}

TEST(ReleaseHeader, MetadataFileIsUtf16ThenTheStoredBytes) {
  std::vector<uint8_t> file =
      ComposeMetadataFile({"a@x.test", "ex:/o=Org", "x500:CN=J", "b@x.test", "e@x.test,f@x.test"},
                          std::string_view("\x01\x02\0", 3));
  std::vector<uint8_t> expected = plat::Utf8ToUtf16LeBytes("ForwardRecipients:a@x.test,b@x.test\r\n", false);
  expected.insert(expected.end(), {1, 2, 0});
  EXPECT_EQ(file, expected);
}

TEST_F(ReleaseCompose, MessageIdCarriesAMarkTheScannerAccepts) {
  velmoran::mime::CMfcHeaders headers;
  ASSERT_TRUE(MakeMessageId(&headers, 4711, "postmaster@example.test"));
  std::string id(headers.FieldBody("Message-Id")->AsString().data(), headers.FieldBody("Message-Id")->AsString().length());
  EXPECT_EQ(id.rfind("<FROMVLT4711Z", 0), 0u) << id;
  uint64_t qid = 0;
  EXPECT_TRUE(velmoran::mark::VerifyReleasedMessageId(id, "POSTMASTER@example.test", GetClusterInstanceId(), &qid));
  EXPECT_EQ(qid, 4711u);
  EXPECT_FALSE(velmoran::mark::VerifyReleasedMessageId(id, "someone@example.test", GetClusterInstanceId(), nullptr));
}

// Subjects, names and recipients from a hostile mail: whatever they hold,
// the message has exactly its own header fields, and both readers see the
// cleaned texts and the stored bytes.
TEST_F(ReleaseCompose, HostileValuesNeverAddAHeaderLine) {
  std::vector<std::string> readers = Readers();
  if (readers.empty()) GTEST_SKIP() << "neither python3 nor GMime is available";
  std::string content = std::string("MZ\x90\0\r\n.\r\nFrom x\xff", 16) + std::string(4695, '\x01');
  ASSERT_EQ(content.size(), 4711u);
  std::string longText;
  for (int i = 0; i < 500; ++i) longText += "ab\xC3\xA9 ";
  struct Case {
    std::string subject;
    std::string name;
  } cases[] = {
      {"Released: invoice", "invoice.pdf"},
      {"x\r\nBcc: eve@example.test\r\n\r\nbody", "a.exe\r\nContent-Type: text/html"},
      {"\"quoted\" 'single' \\back", "say \"hi\".txt"},
      {"Rechnung f\xC3\xBCr M\xC3\xA4rz \xE2\x82\xAC", "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC.doc"},
      {longText.substr(0, 2000), std::string(2000, 'n')},
      {std::string(2000, 'S'), longText},
      {"\xff\xfe bad bytes \x01\x7f", ""},
  };
  const std::vector<std::string> recipients = {"alice@example.test", "x500:CN=Joe", "bob@example.test\r\nBcc: e@x",
                                               "carol@example.test"};
  int n = 0;
  for (const auto& c : cases) {
    AttachmentMessage m;
    m.sender = "postmaster@example.test";
    m.toText = BuildToText(recipients);
    m.quarantineId = 4711;
    m.vltId = VltIdPrefix(false, false, 4711) + ",none";
    m.subject = c.subject;
    m.body = "The attachment " + c.name + " was released.\n";
    m.name = c.name;
    m.content = content;
    m.now = 1700000000;
    velmoran::mime::CMfcString composed;
    ASSERT_TRUE(ComposeAttachmentMessage(m, composed));
    std::string text(composed.data(), composed.length());
    fs::path file = m_root.path() / ("m" + std::to_string(n++) + ".eml");
    ASSERT_EQ(WriteBufferListToFile(file.c_str(), {{text.data(), text.size()}}), S_OK);

    std::string cleanName = velmoran::mime::CleanHeaderText(c.name);
    cleanName.erase(cleanName.find_last_not_of(' ') + 1);
    if (cleanName.empty()) cleanName = kNoAttachmentName;
    for (const auto& reader : readers) {
      auto got = Read(reader, file.string());
      ASSERT_FALSE(got.empty()) << reader;
      // GMime lists Content-Type with the body, not with the message.
      std::string names = got.find("headers")->second;
      if (size_t ct = names.find(",content-type"); ct != std::string::npos) names.erase(ct, 13);
      EXPECT_EQ(names, "mime-version,message-id,from,to,date,x-nvavag4mse-vltid,subject")
          << reader << "\n" << text.substr(0, text.find("\r\n\r\n"));
      EXPECT_EQ(got.find("subject")->second, velmoran::mime::CleanHeaderText(c.subject)) << reader;
      EXPECT_EQ(got.find("to")->second, "alice@example.test,carol@example.test") << reader;
      EXPECT_EQ(got.find("vltid")->second, "0,1,4711,none") << reader;
      auto parts = got.equal_range("part");
      ASSERT_EQ(std::distance(parts.first, parts.second), 2) << reader;
      EXPECT_EQ(std::next(parts.first)->second,
                "application/octet-stream|" + cleanName + "|4711|" + Sha256Hex(content))
          << reader;
    }
  }
}

TEST_F(ReleaseCompose, FilesAppearWholeAndAreNeverReplaced) {
  fs::path dir = m_root.path() / "pickup";
  fs::create_directories(dir);
  std::string a = "first", b = "second";
  EXPECT_EQ(WriteBufferListToFile((dir / "x.eml").c_str(), {{a.data(), a.size()}, {b.data(), b.size()}}), S_OK);
  EXPECT_EQ(WriteBufferListToFile((dir / "x.eml").c_str(), {{b.data(), b.size()}}), MakeHr(0x80070050u));
  std::ifstream in(dir / "x.eml", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "firstsecond");
  EXPECT_EQ(WriteBufferListToFile("", {}), E_INVALIDARG);
  EXPECT_NE(WriteBufferListToFile((dir / "missing" / "y.eml").c_str(), {{a.data(), a.size()}}), S_OK);
  struct stat st{};
  ASSERT_EQ(stat((dir / "x.eml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename() != "missing";
  EXPECT_EQ(entries, 1u);  // no temporary file left
}

}  // namespace
