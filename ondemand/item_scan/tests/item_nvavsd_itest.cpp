// The item scanner against a real scan server (nvavsd with its libclamav
// engine): clamav-testfiles' clam.zip in an attachment and clam.exe in an
// attached message are found, replaced by the virus-information text and
// quarantined; the changed item still reads in Python's email package, and
// its unchanged parts are written back byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "mime/codec.h"
#include "mime/yenc.h"
#include "ondemand/item_scan/scan_client.h"
#include "ondemand/item_scan/tests/item_fixture.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/clamav_reference.h"
#include "tests/support/mail_shapes.h"
#include "tests/support/scan_server_process.h"

namespace velmoran::ods::test {
namespace {

namespace fs = std::filesystem;

constexpr const char kTestFiles[] = "/usr/share/clamav-testfiles";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

// The file names of the parts Python's email package reads in the text.
std::string PythonPartNames(const fs::path& file) {
  return Output("python3 -c \"import email,sys; m=email.message_from_binary_file(open(sys.argv[1],'rb'));"
                "print(' '.join(str(p.get_filename()) for p in m.walk() if p.get_filename()))\" '" +
                file.string() + "' 2>&1");
}

#ifdef PART_NAMES_GMIME
// The same as GMime 3 reads them.
std::string GMimePartNames(const fs::path& file) {
  return Output(std::string(PART_NAMES_GMIME) + " '" + file.string() + "' 2>&1");
}
#endif

class ItemWithNvavsd : public ItemTexts {
 protected:
  static void SetUpTestSuite() {
    ItemTexts::SetUpTestSuite();
    if (!fs::exists(fs::path(kTestFiles) / "clam.zip")) return;
    s_server = new velmoran::test::ScanServerProcess({NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY},
                                                     s_root->path() / "server");
    if (!s_server->Start()) return;
    ScanClientSettings settings;
    settings.serverAddress = s_server->address();
    settings.connectionTimeout = 60;
    settings.reconnectInterval = 1;
    settings.errorActions = {2, 2, 2, 2, 2, 2};
    s_started = StartScanClient(settings);
  }
  static void TearDownTestSuite() {
    StopScanClient();
    delete s_server;
    ItemTexts::TearDownTestSuite();
  }
  void SetUp() override {
    if (!fs::exists(fs::path(kTestFiles) / "clam.zip")) GTEST_SKIP() << "clamav-testfiles is not installed";
    ASSERT_TRUE(s_started);
  }
  // `mail` as a stored item through the scanner on the baseline task: its
  // infected file is quarantined, and the item is changed (its text after
  // the scan returned) or, where the file lies outside its parts, left
  // unscanned (nothing returned): never passed clean.
  static std::optional<std::string> ScannedInfected(const std::string& mail) {
    Recorder rec;
    ODSSettingsPtr task(new ODSSettings(Baseline()));
    ItemScanner scanner(RecordingEnvironment(rec, task, nullptr));
    auto message = Load(mail);
    uint32_t changed = 0, quarantined = 0;
    const HRESULT hr = scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr,
                                               "/MBX/john/Inbox/3.eml", 0, 1, true);
    EXPECT_FALSE(rec.quarantined.empty());
    if (hr == kItemOverLimit) return std::nullopt;
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(changed, 1u);
    return TextOf(message.get());
  }
  static inline velmoran::test::ScanServerProcess* s_server = nullptr;
  static inline bool s_started = false;
};

// The item text without line breaks: an attachment's base64 whatever the
// length of its lines.
std::string Unfolded(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

// Each attachment in an item of its own, archives opened: none stays in
// its item intact, and each is reported.
void ExpectNoneLeftIntact(const std::vector<std::pair<std::string, std::string>>& attachments) {
  ODSSettingsValues values = Baseline();
  values.ArchiveProcessing.Enabled = true;
  ODSSettingsPtr task(new ODSSettings(values));
  for (const auto& [name, bytes] : attachments) {
    SCOPED_TRACE(name);
    Recorder rec;
    ItemScanner scanner(RecordingEnvironment(rec, task, nullptr));
    auto message = Load(Mail({AttachmentPart(name, bytes)}));
    uint32_t changed = 0, quarantined = 0;
    EXPECT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, "/MBX/john/Inbox/3.eml", 0,
                                      1, true),
              S_OK);
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(Unfolded(TextOf(message.get())).find(Unfolded(Base64(bytes))), std::string::npos);
    EXPECT_FALSE(rec.rows.empty());
  }
}

// An attached mail is a mail whatever its name or first line, and inside
// any archive.
TEST_F(ItemWithNvavsd, AnAttachedMailIsAMailWhateverItsNameFirstLineOrArchive) {
  std::vector<std::pair<std::string, std::string>> attachments;
  for (auto& shape : velmoran::containers::test::AttachedMailShapes(kTestFiles))
    attachments.emplace_back(shape.name, std::move(shape.bytes));
  ExpectNoneLeftIntact(attachments);
}

// Every sample of clamav-testfiles that clamd finds on its defaults,
// attached under its own name.
TEST_F(ItemWithNvavsd, NoSampleClamdFindsStaysInItsItemIntact) {
  std::vector<std::pair<std::string, std::string>> attachments;
  for (auto& s : velmoran::test::ClamdDefaultDetections()) attachments.emplace_back(s.name, std::move(s.bytes));
  ASSERT_GE(attachments.size(), 40u);
  ExpectNoneLeftIntact(attachments);
}

TEST_F(ItemWithNvavsd, TestFilesInAttachmentsAndNestedMessagesAreReplaced) {
  const std::string clean = AttachmentPart("numbers.txt", "quarterly numbers and nothing else", "text/plain");
  const std::string inner = Mail({AttachmentPart("clam.exe", ReadFile(fs::path(kTestFiles) / "clam.exe"))},
                                 "Inner text.\r\n", "in1");
  const std::string mail = Mail({clean, AttachmentPart("clam.zip", ReadFile(fs::path(kTestFiles) / "clam.zip"), "application/zip"),
                                 "Content-Type: message/rfc822\r\n\r\n" + inner});
  Recorder rec;
  CStatistics statistics;
  ODSSettingsValues values = Baseline();
  values.ArchiveProcessing.Enabled = true;
  ODSSettingsPtr task(new ODSSettings(values));
  ItemScanner scanner(RecordingEnvironment(rec, task, &statistics));
  auto message = Load(mail);
  uint32_t changed = 0, quarantined = 0;
  ASSERT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, "/MBX/john/Inbox/1.eml", 0,
                                    1, true),
            S_OK);
  EXPECT_EQ(changed, 1u);
  const std::string text = TextOf(message.get());
  ASSERT_EQ(rec.rows.size(), 2u);
  EXPECT_EQ(rec.rows[0].name, "clam.exe");  // the last part first
  EXPECT_EQ(rec.rows[1].name, "clam.zip");
  for (const Row& row : rec.rows) EXPECT_EQ(row.type, 0x21u);
  ASSERT_EQ(rec.quarantined.size(), 2u);
  EXPECT_EQ(text.find(clean), text.find("Content-Type: text/plain; name=\"numbers.txt\""));
  EXPECT_NE(text.find(clean), std::string::npos);
  const fs::path file = s_root->path() / "changed.eml";
  std::ofstream(file, std::ios::binary) << text;
  EXPECT_EQ(PythonPartNames(file), "numbers.txt VirusInfo.txt VirusInfo.txt\n");
#ifdef PART_NAMES_GMIME
  EXPECT_EQ(GMimePartNames(file), "numbers.txt VirusInfo.txt VirusInfo.txt\n");
#endif
  EXPECT_EQ(statistics.Copy().Mailboxes.MessagesInfected, 1u);
}

// clam.exe where the walk has to look twice: quoted-printable (its decoding
// must be byte-exact for the signature), and past the part limit of the
// message object, where it is found but cannot be removed: the item is then
// not scanned, never passed clean.
TEST_F(ItemWithNvavsd, QuotedPrintableAndPastThePartLimitAreFound) {
  const std::string exe = ReadFile(fs::path(kTestFiles) / "clam.exe");
  mime::CMfcString qp;
  mime::EncodeQuotedPrintable(mime::CMfcString(exe.data(), static_cast<uint32_t>(exe.size())), qp);
  const std::string quoted =
      "Content-Type: application/octet-stream; name=\"clam.exe\"\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
      std::string(qp.data(), qp.length()) + "\r\n";
  std::vector<std::string> parts(static_cast<size_t>(mime::DefaultLimits().parts), "Content-Type: text/plain\r\n\r\n");
  parts.push_back(AttachmentPart("clam.exe", exe));
  const struct {
    const char* what;
    std::string mail;
    HRESULT hr;
    uint32_t changed;
  } cases[] = {{"quoted-printable", Mail({quoted}), S_OK, 1}, {"past the part limit", Mail(parts), kItemOverLimit, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    ODSSettingsPtr task(new ODSSettings(Baseline()));
    ItemScanner scanner(RecordingEnvironment(rec, task, nullptr));
    auto message = Load(c.mail);
    uint32_t changed = 9, quarantined = 0;
    EXPECT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, "/MBX/john/Inbox/2.eml", 0,
                                      1, true),
              c.hr);
    EXPECT_EQ(changed, c.changed);
    ASSERT_EQ(rec.quarantined.size(), 1u);
    EXPECT_EQ(rec.quarantined[0].name, "clam.exe");
  }
}

// clam.exe in shapes a mail client opens although they bend the MIME rules
// (an enclosed mail of another type, uuencoded in an epilogue, BinHex sent
// as an attachment, a quoted transfer encoding, a boundary folded in its
// quotes, a content field given twice): found by the real scan server; the
// item never keeps it (changed, or left unscanned where the file lies
// outside its parts).
TEST_F(ItemWithNvavsd, ShapesAClientOpensAreFound) {
  const std::string exe = ReadFile(fs::path(kTestFiles) / "clam.exe");
  const std::string hqx = ReadFile(fs::path(kTestFiles) / "clam.exe.binhex");
  mime::CMfcString uuText;
  mime::UuencodeString(mime::CMfcString(exe.data(), static_cast<uint32_t>(exe.size())), uuText, "clam.exe", 0);
  const std::string uu(uuText.data(), uuText.length());
  const std::string inner = Mail({AttachmentPart("clam.exe", exe)}, "Inner text.\r\n", "in1");
  const std::string head = "From: a@example.net\r\nTo: b@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n";
  const std::string mixed =
      "--a\r\nContent-Type: text/plain\r\n\r\nbody\r\n--a\r\n" + AttachmentPart("clam.exe", exe) + "--a--\r\n";
  const struct {
    const char* what;
    std::string mail;
  } cases[] = {
      {"message/global", Mail({"Content-Type: message/global\r\n\r\n" + inner})},
      {"uuencoded in the epilogue", Mail({}) + uu},
      {"BinHex attached 7bit",
       Mail({"Content-Type: application/mac-binhex40; name=\"c.hqx\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" +
             hqx})},
      {"quoted transfer encoding",
       Mail({"Content-Type: application/octet-stream; name=\"c.bin\"\r\nContent-Transfer-Encoding: \"base64\"\r\n\r\n" +
             Base64(exe)})},
      {"boundary folded in its quotes", head +
                                            "Content-Type: multipart/mixed; boundary=\"a\r\n b\"\r\n\r\n--a "
                                            "b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                                            "--a b\r\n" +
                                            AttachmentPart("clam.exe", exe) + "--a b--\r\n"},
      {"Content-Type twice",
       head + "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n" + mixed},
      {"multipart sent in base64",
       Mail({"Content-Type: multipart/mixed; boundary=\"a\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             Base64(mixed)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto text = ScannedInfected(c.mail);
    if (!text) continue;
    EXPECT_EQ(text->find(Base64(exe).substr(0, 60)), std::string::npos);
    EXPECT_EQ(text->find(hqx.substr(hqx.size() / 2, 30)), std::string::npos);
    EXPECT_EQ(text->find(Base64(mixed).substr(0, 60)), std::string::npos);
  }
}

// clam.exe in yEnc, in a body, a text attachment, an epilogue and the body
// of an attached mail without MIME, is found decoded by the real scan
// server; the item never keeps it.
TEST_F(ItemWithNvavsd, YencFilesAreFound) {
  const std::string exe = ReadFile(fs::path(kTestFiles) / "clam.exe");
  mime::CMfcString encoded;
  mime::EncodeYenc(mime::CMfcString(exe.data(), static_cast<uint32_t>(exe.size())), encoded, "clam.exe");
  const std::string y(encoded.data(), encoded.length());
  const std::string body = "see the file\r\n" + y + "bye\r\n";
  const struct {
    const char* what;
    std::string mail;
  } cases[] = {
      {"yEnc in the body", Mail({}, body.c_str())},
      {"yEnc in a text attachment", Mail({"Content-Type: text/plain; name=\"notes.txt\"\r\n\r\n" + body})},
      {"yEnc in the epilogue", Mail({}) + y},
      {"yEnc in an attached mail without MIME",
       Mail({"Content-Type: message/rfc822\r\n\r\nFrom: o@example.net\r\nSubject: old\r\n\r\n" + body})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto text = ScannedInfected(c.mail);
    if (!text) continue;
    EXPECT_EQ(text->find(y.substr(y.size() / 2, 40)), std::string::npos);
  }
}

// clam.exe in the shapes a mail reader decodes although the MIME structure
// bends or hides it (quoted-printable with every byte escaped, as an
// attachment and as a text part; transfer encodings by names readers do not
// know; base64 whose first line is junk; an opaquely signed mail; an mbox
// holding it in its third mail) is found by the real scan server; the item
// keeps none of the lines that carried it.
TEST_F(ItemWithNvavsd, ShapesReadersDecodeAreFound) {
  for (const auto& shape :
       velmoran::test::shapes::ClientShapes(ReadFile(fs::path(kTestFiles) / "clam.exe"), "data.bin")) {
    SCOPED_TRACE(shape.id);
    const auto text = ScannedInfected(shape.mail);
    if (!text) continue;
    for (const std::string& line : velmoran::test::shapes::EncodedLines(shape.mail))
      EXPECT_EQ(text->find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velmoran::ods::test
